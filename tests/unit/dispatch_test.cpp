// Dispatch through a real engine served in memory: the cases the service's own route table
// cannot show (other methods' trees, routes with a final slash, layers in the not-found chain)
// and request targets the wire parser does not give yet (absolute and authority form).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "router/engine.hpp"
#include "router/mode.hpp"
#include "wire.hpp"

namespace {

using router::context;

struct quiet {
  quiet() { router::set_mode(router::mode::release); }
  ~quiet() { router::set_mode(router::mode::release); }
};


// Like wire::serve, with a step between parsing and serving that may change the request, so
// that a test can give it a target form the parser does not produce.
std::unique_ptr<wire::exchange> serve_changed(server::handler& h, std::string_view raw,
                                              const std::function<void(server::request&)>& change) {
  auto x = std::make_unique<wire::exchange>();
  x->input.assign(raw);
  x->parsed = server::parse_request(x->input.data(), x->input.size(), x->req);
  if (x->parsed.status != server::parse_status::ok) {
    ADD_FAILURE() << "request did not parse: " << raw;
    return x;
  }
  change(x->req);
  x->req.peer = "127.0.0.1:40000";
  x->resp.start(x->req, x->out);
  h.serve(x->resp, x->req);
  x->resp.finish();
  return x;
}

void pong(context& c) { c.json(200, router::json::object{{"message", "pong"}}); }

std::string redirect_answer(int code, const std::string& location, const std::string& link) {
  std::string body = "<a href=\"" + link + "\">" + (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n";
  return "HTTP/1.1 " + std::to_string(code) + (code == 301 ? " Moved Permanently" : " Temporary Redirect") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
         "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n\r\n"
    "404 page not found";

TEST(Dispatch, AbsoluteFormTargetKeepsSchemeAndHostInLocation) {
  quiet q;
  router::engine e;
  e.GET("/ping", {pong});
  struct tc {
    std::string name, request, scheme, host, location, link, notice;
  } cases[] = {
      {"query", "GET /ping/?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "http", "127.0.0.1:8080",
       "http://127.0.0.1:8080/ping?a=1", "http://127.0.0.1:8080/ping?a=1",
       "[pong-debug] redirecting request 301: /ping --> http://127.0.0.1:8080/ping?a=1\n"},
      // Nothing of an absolute target is cleaned: the prefix's doubled slash stays.
      {"prefix", "GET /ping/?a=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /api\r\n\r\n", "http", "127.0.0.1:8080",
       "http://127.0.0.1:8080/api//ping?a=1", "http://127.0.0.1:8080/api//ping?a=1",
       "[pong-debug] redirecting request 301: /api//ping --> http://127.0.0.1:8080/api//ping?a=1\n"},
      // Bytes of 128 and more are escaped in the header only; "&" is escaped in the link only.
      {"bytes", "GET /ping/?q=\xc3\xa9&b HTTP/1.1\r\nHost: x\r\n\r\n", "https", "h",
       "https://h/ping?q=%c3%a9&b", "https://h/ping?q=\xc3\xa9&amp;b",
       "[pong-debug] redirecting request 301: /ping --> https://h/ping?q=\xc3\xa9&b\n"},
  };
  router::set_mode(router::mode::debug);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    wire::capture_stdout cap;
    auto x = serve_changed(e, t.request, [&](server::request& r) {
      r.uri.scheme = t.scheme;
      r.uri.host = t.host;
    });
    EXPECT_EQ(cap.finish(), t.notice);
    EXPECT_EQ(wire::mask_date(x->out), redirect_answer(301, t.location, t.link));
  }
}

TEST(Dispatch, RedirectReplacesTheRequestPathAndRunsNoChain) {
  quiet q;
  router::engine e;
  int layer_runs = 0;
  e.use({[&](context& c) {
    ++layer_runs;
    c.next();
  }});
  e.GET("/ping", {pong});
  auto x = wire::serve(e, "GET /ping/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /api\r\n\r\n");
  EXPECT_EQ(layer_runs, 0);
  EXPECT_EQ(x->req.uri.path, "/api//ping");
  EXPECT_EQ(wire::mask_date(x->out), redirect_answer(301, "/api/ping", "/api/ping"));
  // The next request on a reused context goes through the layer again.
  wire::serve(e, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(layer_runs, 1);
}

TEST(Dispatch, RedirectStatusAndBodyByMethod) {
  quiet q;
  router::engine e;
  e.handle("HEAD", "/x", {pong});
  e.handle("POST", "/x", {pong});
  e.handle("PUT", "/x", {pong});
  e.GET("/dir/", {pong});
  struct tc {
    std::string request, answer;
  } cases[] = {
      // HEAD gets the HTML type but no body; other methods neither.
      {"HEAD /x/ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /x\r\nDate: "
       "<date>\r\n\r\n"},
      {"POST /x/ HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"PUT /x/?k=v HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x?k=v\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      // A route registered with its final slash: the path without it is sent there.
      {"GET /dir HTTP/1.1\r\nHost: h\r\n\r\n", redirect_answer(301, "/dir/", "/dir/")},
      {"GET /dir?a HTTP/1.1\r\nHost: h\r\nX-Forwarded-Prefix: /p\r\n\r\n", redirect_answer(301, "/p/dir/?a", "/p/dir/?a")},
      // Methods compare byte for byte: "post" has no tree.
      {"post /x/ HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request);
    EXPECT_EQ(wire::mask_date(wire::serve(e, t.request)->out), t.answer);
  }
}

TEST(Dispatch, ConnectAndRootAreNeverRedirected) {
  quiet q;
  router::engine e;
  e.handle("CONNECT", "/x", {pong});
  e.handle("PATCH", "/x", {pong});
  e.GET("/ping", {pong});
  // The same near miss that PATCH has redirected gets the not-found answer for CONNECT.
  auto patch = wire::serve(e, "PATCH /x/ HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(patch->out.substr(0, 30), "HTTP/1.1 307 Temporary Redirec");
  auto connect = serve_changed(e, "GET /x/ HTTP/1.1\r\nHost: h\r\n\r\n", [](server::request& r) { r.method = "CONNECT"; });
  EXPECT_EQ(wire::mask_date(connect->out), kNotFound);
  // An authority-form CONNECT has the empty path.
  auto authority = serve_changed(e, "GET / HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", [](server::request& r) {
    r.method = "CONNECT";
    r.target = "127.0.0.1:443";
    r.uri.path.clear();
    r.uri.host = "127.0.0.1:443";
  });
  EXPECT_EQ(wire::mask_date(authority->out), kNotFound);
  EXPECT_EQ(wire::mask_date(wire::serve(e, "GET / HTTP/1.1\r\nHost: h\r\n\r\n")->out), kNotFound);
}

TEST(Dispatch, NotFoundChainRunsFirstWithStatus404) {
  quiet q;
  struct tc {
    std::string name;
    std::function<void(context&)> layer;
    std::string answer;
  } cases[] = {
      {"layer sees 404", [](context& c) { EXPECT_EQ(c.writer().status(), 404); }, kNotFound},
      // The plain-text type replaces what a layer set.
      {"type replaced", [](context& c) { c.writer().header().add("Content-Type", "a/b"); }, kNotFound},
      {"layer wrote", [](context& c) { c.writer().write("mine"); },
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nmine"},
      {"layer sent header", [](context& c) { c.writer().write_header_now(); },
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      // A changed status goes out with an empty body and no plain-text type.
      {"status changed", [](context& c) { c.writer().set_status(418); },
       "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"aborted", [](context& c) { c.abort(); }, kNotFound},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    router::engine e;
    e.use({t.layer});
    e.GET("/ping", {pong});
    EXPECT_EQ(wire::mask_date(wire::serve(e, "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n")->out), t.answer);
  }
}

TEST(Dispatch, FailedNotFoundWriteNoticeOnlyInDebugMode) {
  quiet q;
  router::engine e;
  // A declared length shorter than the text makes its write fail.
  e.use({[](context& c) { c.writer().header().set("Content-Length", "5"); }});
  for (auto m : {router::mode::debug, router::mode::release}) {
    router::set_mode(m);
    wire::capture_stdout cap;
    auto x = wire::serve(e, "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string out = cap.finish();
    EXPECT_EQ(x->out.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    if (m == router::mode::debug)
      EXPECT_EQ(out,
                "[pong-debug] cannot write message to writer during serve error: http: wrote more than the declared "
                "Content-Length\n");
    else
      EXPECT_EQ(out, "");
  }
}

}  // namespace
