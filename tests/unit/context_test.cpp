// The handler chain operations and the response writer's status rules, through a real engine
// served in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "router/engine.hpp"
#include "router/mode.hpp"
#include "wire.hpp"

namespace {

using router::context;

// Tests declare this before building their engine. It has no destructor, so release mode stays set
// after the object is gone, and a test that needs debug mode must set it itself.
struct quiet {
  quiet() { router::set_mode(router::mode::release); }
};

// Returning from a layer without calling next() does not end the chain: the handler after it still
// runs. Only an abort keeps later handlers out.
TEST(Chain, LayerThatDoesNotContinueStillLetsLaterHandlersRun) {
  quiet q;
  router::engine e;
  std::vector<std::string> order;
  e.use({[&](context&) { order.push_back("layer"); }});
  e.GET("/x", {[&](context& c) {
    order.push_back("handler");
    c.writer().write("ok");
  }});
  auto x = wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(order, (std::vector<std::string>{"layer", "handler"}));
  // The handler set no headers, so the length 2 comes from counting "ok" and the plain-text type
  // is filled in for it.
  EXPECT_EQ(wire::mask_date(x->out),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok");
}

TEST(Chain, ContinuingTwiceRunsEachHandlerOnceAndCodeAfterRunsLast) {
  quiet q;
  router::engine e;
  std::vector<std::string> order;
  e.use({[&](context& c) {
    order.push_back("a-before");
    c.next();
    // The first next() has already run b and c to the end of the chain, so this one finds nothing
    // left and returns. Were the position not shared between the calls, b and c would show up
    // twice in the order.
    c.next();
    order.push_back("a-after");
  }});
  e.GET("/x", {[&](context&) { order.push_back("b"); }, [&](context&) { order.push_back("c"); }});
  wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(order, (std::vector<std::string>{"a-before", "b", "c", "a-after"}));
}

// The abort must come before next() here, since next() would otherwise run the handler at once. An
// abort alone picks no status, so the answer is an empty 200.
TEST(Chain, AbortBeforeContinuingStopsLaterHandlers) {
  quiet q;
  router::engine e;
  bool ran = false;
  e.use({[&](context& c) {
    c.abort();
    c.next();
  }});
  e.GET("/x", {[&](context&) { ran = true; }});
  auto x = wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(ran);
  EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// Continuing an aborted chain again and again keeps it aborted at its fixed position and never
// runs anything outside the chain.
TEST(Chain, ContinuingAnAbortedChainManyTimesStaysAborted) {
  quiet q;
  router::engine e;
  int later = 0;
  std::vector<int> seen;
  e.use({[&](context& c) {
    c.abort();
    // If each next() moved an aborted position on by even one, 300 rounds would make the drift
    // show, or wrap a narrow index back into the chain.
    for (int i = 0; i < 300; ++i) {
      c.next();
      seen.push_back(c.index());
    }
  }});
  e.GET("/x", {[&](context&) { ++later; }});
  auto x = wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(later, 0);
  // Compares the number of rounds as well as the position after each one.
  EXPECT_EQ(seen, std::vector<int>(300, router::abort_index));
  EXPECT_EQ(wire::mask_date(x->out), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// The status of an abort counts only while nothing has been written. On /begun the one-byte write
// has already fixed 200, so the later 500 changes nothing.
TEST(Chain, AbortWithStatus) {
  quiet q;
  router::engine e;
  e.GET("/fresh", {[](context& c) { c.abort_with_status(500); }});
  e.GET("/begun", {[](context& c) {
    c.writer().write("x");
    c.abort_with_status(500);
  }});
  EXPECT_EQ(wire::mask_date(wire::serve(e, "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n")->out),
            "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(wire::serve(e, "GET /begun HTTP/1.1\r\nHost: h\r\n\r\n")->out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Each snapshot pairs the status with the size, where -1 means that the response has not begun and
// 0 that it has begun with no body bytes.
TEST(Writer, StatusRules) {
  quiet q;
  router::engine e;
  struct seen {
    int status;
    std::int64_t size;
  };
  std::vector<seen> s;
  e.GET("/x", {[&](context& c) {
    auto& w = c.writer();
    s.push_back({w.status(), w.size()});
    // Zero and negative codes are ignored, so the status is still the default 200 at the next
    // snapshot.
    w.set_status(0);
    w.set_status(-1);
    s.push_back({w.status(), w.size()});
    w.set_status(404);
    s.push_back({w.status(), w.size()});
    w.write("");  // a zero-byte write begins the response
    s.push_back({w.status(), w.size()});
    w.set_status(500);  // refused: the response has begun
    w.write("body");
    s.push_back({w.status(), w.size()});
  }});
  auto x = wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  // This has to be an ASSERT: the lines below index up to s[4], which would be out of range if the
  // handler had not run to its end.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].status, 200);
  EXPECT_EQ(s[0].size, -1);
  EXPECT_EQ(s[1].status, 200);
  EXPECT_EQ(s[2].status, 404);
  EXPECT_EQ(s[2].size, -1);
  EXPECT_EQ(s[3].size, 0);
  EXPECT_EQ(s[4].status, 404);
  EXPECT_EQ(s[4].size, 4);
  EXPECT_EQ(x->out.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

// /dirty leaves behind an error, a status and a written byte, so it must be served before /clean.
// The expected "0 200 -1 0" reads as no errors, default status, nothing written and the first
// position in the chain.
TEST(Context, ReusedContextStartsClean) {
  quiet q;
  router::engine e;
  std::vector<std::string> seen;
  e.GET("/dirty", {[](context& c) {
    c.record_error(std::make_exception_ptr(std::runtime_error("boom")));
    c.writer().set_status(418);
    c.writer().write("t");
  }});
  e.GET("/clean", {[&](context& c) {
    seen.push_back(std::to_string(c.errors().size()) + " " + std::to_string(c.writer().status()) + " " +
                   std::to_string(c.writer().size()) + " " + std::to_string(c.index()));
  }});
  wire::serve(e, "GET /dirty HTTP/1.1\r\nHost: h\r\n\r\n");
  wire::serve(e, "GET /clean HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"0 200 -1 0"}));
}

TEST(Context, ErrorRecordsKeepTheirKindAndOrder) {
  quiet q;
  router::engine e;
  std::vector<std::uint64_t> kinds;
  std::vector<std::string> texts;
  e.GET("/x", {[&](context& c) {
    c.record_error(std::make_exception_ptr(std::runtime_error("first")));
    auto rec = router::error_record(std::make_exception_ptr(std::runtime_error("public")), 2);
    // An exception that already is an error_record keeps its own kind, 2, while the plain
    // runtime_error above is given kind 1.
    c.record_error(std::make_exception_ptr(rec));
    // A null pointer is refused by throwing and leaves no record, which is why both lists below
    // hold two entries.
    EXPECT_THROW(c.record_error(nullptr), std::invalid_argument);
    for (const auto& r : c.errors()) {
      kinds.push_back(r->kind());
      texts.push_back(r->what());
    }
  }});
  wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(kinds, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "public"}));
}

// With 204 the JSON type is still sent, but neither a body nor a Content-Length. With 200, json()
// leaves a type set earlier in place, and the length 9 counts the bytes of {"a":"b"}.
TEST(Render, BodylessStatusesSendOnlyTheHeader) {
  quiet q;
  router::engine e;
  e.GET("/x", {[](context& c) { c.json(204, router::json::object{{"a", "b"}}); }});
  e.GET("/typed", {[](context& c) {
    c.writer().header().set("Content-Type", "text/x");
    c.json(200, router::json::object{{"a", "b"}});
  }});
  EXPECT_EQ(wire::mask_date(wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n")->out),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(wire::mask_date(wire::serve(e, "GET /typed HTTP/1.1\r\nHost: h\r\n\r\n")->out),
            "HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nDate: <date>\r\nContent-Length: 9\r\n\r\n{\"a\":\"b\"}");
}

}  // namespace

namespace {


TEST(Writer, LateStatusWarnsOnlyInDebugMode) {
  router::set_mode(router::mode::release);
  router::engine e;
  e.GET("/x", {[](context& c) {
    c.writer().write("body");
    c.writer().set_status(500);
    c.writer().set_status(200);  // the status already sent: no notice
    c.writer().set_status(0);
  }});
  // One engine serves both rounds, so the notice has to follow the mode at the time of the
  // request, not the mode in which the engine was built.
  for (auto m : {router::mode::debug, router::mode::release}) {
    router::set_mode(m);
    wire::capture_stdout cap;
    auto x = wire::serve(e, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string out = cap.finish();
    EXPECT_EQ(x->out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // Comparing the whole output shows that just one of the three late calls gives a notice: 500
    // does, while the repeated 200 and the ignored 0 stay silent.
    if (m == router::mode::debug)
      EXPECT_EQ(out, "[pong-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n");
    else
      EXPECT_EQ(out, "");
  }
  router::set_mode(router::mode::release);
}

}  // namespace
