-- Shared wrk script: prints one machine-readable RESULT line at the end of a run and, with
-- BENCH_PIPELINE=N (N > 1), sends N GET /ping requests back to back per write.
local depth = tonumber(os.getenv("BENCH_PIPELINE") or "1")

if depth > 1 then
  local batch
  init = function(args)
    local r = {}
    for i = 1, depth do
      r[i] = wrk.format("GET", "/ping")
    end
    batch = table.concat(r)
  end
  request = function()
    return batch
  end
end

-- The 99th percentile from the histogram buckets (latency(i): value and count of the i-th
-- non-empty bucket); wrk's own percentile() comes out as 0 for pipelined runs.
local function p99(latency)
  local total = 0
  for i = 1, #latency do
    local _, n = latency(i)
    total = total + n
  end
  local rank, seen = math.ceil(total * 0.99), 0
  for i = 1, #latency do
    local v, n = latency(i)
    seen = seen + n
    if seen >= rank then return v end
  end
  return 0
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d %d %d %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6), p99(latency), summary.requests,
    e.connect, e.read, e.write, e.status, e.timeout))
end
