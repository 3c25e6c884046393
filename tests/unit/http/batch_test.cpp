// Many requests through one batch: bodies, per-request failures, connection reuse, stopping early
// and cancellation from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "client_fixture.hpp"

namespace http_test {
namespace {

using http::BatchRequest;
using http::ErrorKind;

// What the batch reported for one request.
struct Seen {
  // Stays 0 until the response head arrives.
  long status = 0;
  std::string body;
  std::optional<http::Error> error;
  // Counts the calls of done for this request; 0 means the batch ended without reporting it.
  int outcomes = 0;
};

// A batch over `urls` whose sinks and outcomes land in `seen`, keyed by the request's tag.
struct Recorder {
  std::vector<std::string> urls;
  // The sinks keep references to entries while later requests add more. A std::map leaves such
  // references valid on insertion, which a vector would not.
  std::map<std::size_t, Seen> seen;
  // Serves as the next tag and also as the number of requests handed out so far.
  std::size_t next_index = 0;
  std::function<bool(std::size_t)> keep_going = [](std::size_t) { return true; };

  http::NextRequest next() {
    // Both callbacks hold this, and the sinks hold entries of seen, so the Recorder must stay in
    // place until the batch has returned.
    return [this]() -> std::optional<BatchRequest> {
      if (next_index >= urls.size()) return std::nullopt;
      const std::size_t tag = next_index++;
      Seen& s = seen[tag];
      BatchRequest request{get(urls[tag]), {}, {}, tag};
      request.on_head = [&s](const http::ResponseHead& head) -> core::Result<void, std::string> {
        s.status = head.status;
        return {};
      };
      request.on_chunk = [&s](std::string_view chunk) -> core::Result<void, std::string> {
        // Refuses one particular line to play a failing sink. The comparison works when the line
        // arrives as a chunk of its own; the lines before it stay in body.
        if (chunk == "chunk-2\n") return core::fail(std::string("refused by the sink"));
        s.body.append(chunk);
        return {};
      };
      return request;
    };
  }
  http::RequestDone done() {
    return [this](BatchRequest& request, core::Result<http::ResponseHead, http::Error> outcome) {
      Seen& s = seen[request.tag];
      ++s.outcomes;
      if (!outcome) s.error = outcome.error();
      // The answer decides whether the batch goes on; false ends it.
      return keep_going(request.tag);
    };
  }
};

TEST(HttpBatch, EveryRequestEndsOnceOverReusedConnections) {
  auto client = make_client();
  Recorder recorder;
  // The bodies all differ in length, from 1000 bytes for i = 0 to 39883 for i = 39, so a body
  // delivered under the wrong tag would show up.
  for (int i = 0; i < 40; ++i) recorder.urls.push_back(server().url("/bytes/" + std::to_string(1000 + i * 997)));
  // Counts are compared as differences because the server is shared. Asking for the count is a
  // request too, which is why the bound below leaves room for one connection besides the four
  // transfers.
  const int before = connection_count(*client);

  ASSERT_TRUE(client->stream_each_blocking(4, recorder.next(), recorder.done()));

  ASSERT_EQ(recorder.seen.size(), recorder.urls.size());
  for (const auto& [tag, s] : recorder.seen) {
    EXPECT_EQ(s.outcomes, 1) << tag;
    EXPECT_FALSE(s.error) << tag << ": " << s.error->message;
    EXPECT_EQ(s.status, 200) << tag;
    EXPECT_EQ(s.body, pattern_bytes(1000 + tag * 997)) << tag;
  }
  // Four transfers at a time, each connection kept for the next request.
  EXPECT_LE(connection_count(*client), before + 4 + 1);
}

TEST(HttpBatch, AFailedRequestIsReportedAndTheOthersGoOn) {
  auto client = make_client();
  Recorder recorder;
  // The position in this list becomes the tag: 0 answers 404, 1 has nobody listening, 2 is refused
  // by the sink at its third line, and 3 succeeds.
  recorder.urls = {server().url("/status/404"), TestServer::base(closed_port()) + "/", server().url("/chunked?n=5"),
                   server().url("/bytes/10")};
  // Failed requests do not fail the batch; their errors go to done and the call itself still
  // succeeds.
  ASSERT_TRUE(client->stream_each_blocking(2, recorder.next(), recorder.done()));

  EXPECT_FALSE(recorder.seen[0].error);  // a status is an answer, not a failure
  EXPECT_EQ(recorder.seen[0].status, 404);
  ASSERT_TRUE(recorder.seen[1].error);
  EXPECT_EQ(recorder.seen[1].error->kind, ErrorKind::Transport);
  EXPECT_NE(recorder.seen[1].error->message.find("Couldn't connect to server"), std::string::npos);
  ASSERT_TRUE(recorder.seen[2].error);
  EXPECT_EQ(recorder.seen[2].error->kind, ErrorKind::Aborted);
  EXPECT_EQ(recorder.seen[2].error->message, "refused by the sink");
  EXPECT_EQ(recorder.seen[2].body, "chunk-0\nchunk-1\n");
  EXPECT_EQ(recorder.seen[3].body, pattern_bytes(10));
  for (const auto& [tag, s] : recorder.seen) EXPECT_EQ(s.outcomes, 1) << tag;
}

TEST(HttpBatch, DoneAnsweringFalseStopsTheBatch) {
  auto client = make_client();
  Recorder recorder;
  for (int i = 0; i < 20; ++i) recorder.urls.push_back(server().url("/bytes/100"));
  recorder.keep_going = [](std::size_t) { return false; };

  auto ran = client->stream_each_blocking(3, recorder.next(), recorder.done());
  ASSERT_FALSE(ran);
  // Stopping through done is reported with the same kind as a cancelled token.
  EXPECT_EQ(ran.error().kind, ErrorKind::Cancelled);
  int outcomes = 0;
  for (const auto& [tag, s] : recorder.seen) outcomes += s.outcomes;
  EXPECT_EQ(outcomes, 1);                     // the others in flight end without one
  EXPECT_LE(recorder.next_index, 3u);         // and no further request was started
}

TEST(HttpBatch, CancelFromAnotherThreadEndsWaitingTransfersAtOnce) {
  auto client = make_client();
  Recorder recorder;
  // As many requests as the batch may run at once, so all of them can be waiting for headers when
  // the token fires.
  for (int i = 0; i < 3; ++i) recorder.urls.push_back(server().url("/headers-stall"));
  runtime::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto ran = client->stream_each_blocking(3, recorder.next(), recorder.done(), &cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();

  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(took, std::chrono::milliseconds(900));  // woken, not found by the loop's periodic look
  // Cancellation is reported once, by the batch's own result, and not through done.
  for (const auto& [tag, s] : recorder.seen) EXPECT_EQ(s.outcomes, 0) << tag;

  // The handles went back to the client in a usable state.
  auto after = client->send_blocking(get(server().url("/bytes/5")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, pattern_bytes(5));
}

TEST(HttpBatch, SelectiveRedirectsAreRefusedPerRequest) {
  auto client = make_client();
  std::optional<http::Error> error;
  bool given = false;
  auto next = [&]() -> std::optional<BatchRequest> {
    // std::exchange returns the old value: false on the first call, which hands out the request,
    // and true on the next, which ends the list.
    if (std::exchange(given, true)) return std::nullopt;
    BatchRequest request{get(server().url("/redirect/1")), {}, {}, 7};
    request.request.redirects = http::Redirects::FollowIf;
    // This callback would allow the redirect, so the expected InvalidRequest comes from using
    // FollowIf in a batch and not from a refused target.
    request.request.allow_redirect = [](const std::string&) -> core::Result<void, std::string> { return {}; };
    return request;
  };
  auto done = [&](BatchRequest& request, core::Result<http::ResponseHead, http::Error> outcome) {
    EXPECT_EQ(request.tag, 7u);
    if (!outcome) error = outcome.error();
    return true;
  };
  // The batch succeeds even though its one request is invalid; the error arrives through done.
  ASSERT_TRUE(client->stream_each_blocking(1, next, done));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::InvalidRequest);
}

}  // namespace
}  // namespace http_test
