// Waiting out transient network failures: the back-off, the records, the bound, the early wake.
#include "patcher/run/network_retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace patcher {
namespace {

using std::chrono::milliseconds;

TEST(NetworkRetry, DelaysDoubleUpToTheCapWithAtMostAFifthTakenOff) {
  const NetworkRetryPolicy policy{milliseconds(1000), milliseconds(30000), std::chrono::minutes(10)};
  std::mt19937 random(7);
  const std::vector<long long> nominal = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (unsigned retry = 0; retry < nominal.size(); ++retry) {
    for (int draw = 0; draw < 50; ++draw) {
      const auto delay = retry_delay(policy, retry, random).count();
      EXPECT_LE(delay, nominal[retry]) << retry;
      EXPECT_GE(delay, nominal[retry] * 4 / 5) << retry;
    }
  }
}

TEST(NetworkRetry, WaitingRecordKeepsTheProgressAndRoundsSecondsUp) {
  PatchProgress last;
  last.status = "downloading";
  last.progress_pct = 7.5f;
  last.downloaded_bytes = 300;
  last.total_bytes = 1000;
  last.current_file = "package.zip";
  const PatchProgress p = waiting_for_network_record(last, milliseconds(3200));
  EXPECT_EQ(p.status, "downloading");
  EXPECT_EQ(p.phase_key, "waiting_for_network");
  EXPECT_EQ(p.message, "Waiting for the connection… retrying in 4 s");
  EXPECT_EQ(p.params, (ProgressParams{{"retryInSeconds", "4"}}));
  EXPECT_EQ(p.progress_pct, 7.5f);
  EXPECT_EQ(p.downloaded_bytes, 300u);
  EXPECT_EQ(p.total_bytes, 1000u);
  EXPECT_EQ(p.current_file, "package.zip");
}

// Attempts that fail as scripted; each emits one record with the bytes it reached.
struct Script {
  std::vector<std::pair<std::uint64_t, std::optional<PatcherError>>> steps;  // bytes reached, failure
  std::size_t ran = 0;
  RunAttempt attempt() {
    return [this](const ProgressSink& sink) -> Task<core::Result<bool, PatcherError>> {
      const auto& [bytes, failure] = steps.at(std::min(ran, steps.size() - 1));
      ++ran;
      PatchProgress p;
      p.status = "downloading";
      p.phase_key = "downloading_package_progress";
      p.downloaded_bytes = bytes;
      sink(p);
      if (failure) co_return core::fail(*failure);
      co_return true;
    };
  }
};

struct Ran {
  core::Result<bool, PatcherError> outcome = false;
  std::vector<PatchProgress> records;
  std::size_t waits() const {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const PatchProgress& p) {
      return p.phase_key == "waiting_for_network";
    }));
  }
};

Ran run(runtime::Runtime& rt, Script& script, NetworkRetryPolicy policy, std::shared_ptr<RetryWake> wake = nullptr,
        std::optional<runtime::CancellationToken> pause = std::nullopt) {
  Ran ran;
  ProgressSink sink = [&ran](PatchProgress p) { ran.records.push_back(std::move(p)); };
  ran.outcome = rt.block_on(run_with_network_retry(policy, std::move(wake), std::move(pause), sink, script.attempt()));
  return ran;
}

const PatcherError kDropped = PatcherError::network("Recv failure: Connection reset by peer", true);
const PatcherError kNotFound = PatcherError::network("HTTP status 404 Not Found for u", false);

TEST(NetworkRetry, TransientFailuresAreRetriedPermanentOnesEndTheRun) {
  runtime::Runtime rt(2, 4);
  const NetworkRetryPolicy quick{milliseconds(10), milliseconds(40), milliseconds(2000)};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::optional<PatcherError>>> steps;
    bool ok;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"dropped twice, then through", {{100, kDropped}, {100, kDropped}, {900, std::nullopt}}, true, 3},
      {"not found is not retried", {{0, kNotFound}}, false, 1},
      {"dropped, then not found", {{100, kDropped}, {100, kNotFound}}, false, 2},
      {"an integrity failure is not retried", {{100, PatcherError::checksum_mismatch("f", "a", "b")}}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.steps};
    const Ran ran = run(rt, script, quick);
    EXPECT_EQ(ran.outcome.ok(), c.ok);
    EXPECT_EQ(script.ran, c.attempts);
    EXPECT_EQ(ran.waits(), c.attempts - 1);
  }
}

TEST(NetworkRetry, WithoutProgressTheRunEndsAfterTheBoundWithTheNetworkError) {
  runtime::Runtime rt(2, 4);
  Script script{{{0, kDropped}}};
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = run(rt, script, {milliseconds(20), milliseconds(80), milliseconds(400)});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ran.outcome);
  EXPECT_EQ(ran.outcome.error().text(), kDropped.text());
  EXPECT_GE(took, milliseconds(400));
  EXPECT_GE(script.ran, 4u);  // 20, 40, 80, 80... ms apart
}

TEST(NetworkRetry, ProgressKeepsTheRunGoingPastTheBound) {
  runtime::Runtime rt(2, 4);
  // Each attempt gets a little further before the connection drops; the fifth one finishes.
  Script script{{{1, kDropped}, {2, kDropped}, {3, kDropped}, {4, kDropped}, {5, std::nullopt}}};
  const Ran ran = run(rt, script, {milliseconds(60), milliseconds(60), milliseconds(100)});
  EXPECT_TRUE(ran.outcome);
  EXPECT_EQ(script.ran, 5u);
}

TEST(NetworkRetry, WakeEndsTheWaitAtOnce) {
  runtime::Runtime rt(2, 4);
  auto wake = std::make_shared<RetryWake>();
  Script script{{{100, kDropped}, {900, std::nullopt}}};
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(300));
    wake->wake();
  });
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = run(rt, script, {std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(10)}, wake);
  const auto took = std::chrono::steady_clock::now() - started;
  waker.join();
  EXPECT_TRUE(ran.outcome);
  EXPECT_EQ(ran.waits(), 1u);
  EXPECT_LT(took, std::chrono::seconds(30));  // the wait itself was 48 to 60 s
}

// A paused run ends as paused: the dropped transfer it broke off is not retried, and a pause
// during the wait ends the wait at once.
TEST(NetworkRetry, APauseEndsTheRunAndIsNeverRetried) {
  runtime::Runtime rt(2, 4);
  const NetworkRetryPolicy slow{std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(10)};
  {
    runtime::CancellationToken pause;
    pause.cancel();
    Script script{{{100, kDropped}, {900, std::nullopt}}};
    const Ran ran = run(rt, script, slow, nullptr, pause);
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error().kind(), PatcherErrorKind::UpdateCancelled);
    EXPECT_EQ(script.ran, 1u);
    EXPECT_EQ(ran.waits(), 0u);
  }
  {
    runtime::CancellationToken pause;
    Script script{{{100, kDropped}, {900, std::nullopt}}};
    std::thread pauser([&] {
      std::this_thread::sleep_for(milliseconds(300));
      pause.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const Ran ran = run(rt, script, slow, nullptr, pause);
    const auto took = std::chrono::steady_clock::now() - started;
    pauser.join();
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error().kind(), PatcherErrorKind::UpdateCancelled);
    EXPECT_EQ(script.ran, 1u);
    EXPECT_EQ(ran.waits(), 1u);
    EXPECT_LT(took, std::chrono::seconds(30));  // the wait itself was 48 to 60 s
  }
}

}  // namespace
}  // namespace patcher
