/*
 * Runs several would-be instances inside one test process, all pointed at the same folder under a
 * fresh temporary directory. The first to acquire it becomes primary and receives the requests of
 * later starts through a callback. That callback fills a list shared with the test body, so a
 * mutex guards the list and a condition variable announces growth. Other tests prepare the folder
 * by hand, with a stale socket or a held lock, before the first acquire.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/fs.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/talvex-instance-XXXXXX";
    base_ = ::mkdtemp(pattern);
    // Only the path is set here. The folder itself does not exist yet, so acquire has to create it
    // unless a test does so first.
    dir_ = base_ / "com.talvex.launcher";
  }
  void TearDown() override { (void)core::remove_all(base_); }

  // The callback captures this, so the returned instance must end before the fixture. Locals of a
  // test body do.
  std::unique_ptr<SingleInstance> primary() {
    auto instance = SingleInstance::acquire(dir_, {}, [this](LaunchRequest request) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(request));
      cv_.notify_all();
    });
    EXPECT_EQ(instance->role(), SingleInstance::Role::Primary);
    return instance;
  }

  // Takes mutex_ itself, so a caller must not already hold it. Returns false if fewer than n
  // requests arrived within five seconds.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return received_.size() >= n; });
  }

  fs::path base_, dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<LaunchRequest> received_;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirRequestToTheFirst) {
  auto first = primary();
  EXPECT_EQ(core::metadata(dir_)->mode & 0777, 0700u);
  // An argument with a space and an empty one show that argument boundaries survive the hand-over.
  const LaunchRequest second_start{{"--flag", "with space", ""}, "/some/where"};
  auto second = SingleInstance::acquire(dir_, second_start, nullptr);
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto third = SingleInstance::acquire(dir_, {{}, "/else"}, nullptr);
  EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
  ASSERT_TRUE(wait_for_requests(2));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(received_[0].args, second_start.args);
  EXPECT_EQ(received_[0].working_dir, "/some/where");
  EXPECT_TRUE(received_[1].args.empty());
  EXPECT_EQ(received_[1].working_dir, "/else");
}

TEST_F(SingleInstanceTest, TheNextStartAfterTheFirstEndedIsTheInstance) {
  // Destroying the first instance must give up its claim, or the next call would not become
  // primary.
  primary().reset();
  auto again = primary();
  EXPECT_EQ(SingleInstance::acquire(dir_, {}, nullptr)->role(), SingleInstance::Role::Secondary);
}

TEST_F(SingleInstanceTest, ASocketLeftByAKilledInstanceDoesNotBlockTheNext) {
  ASSERT_TRUE(core::create_dirs(dir_, 0700));
  const auto path = dir_ / "instance.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // Binding creates the socket file, and closing the descriptor does not remove it. That leaves
  // the state a killed process would leave.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the file stays, nobody listens
  auto first = primary();
  EXPECT_EQ(SingleInstance::acquire(dir_, {{"x"}, "/"}, nullptr)->role(), SingleInstance::Role::Secondary);
  EXPECT_TRUE(wait_for_requests(1));
}

TEST_F(SingleInstanceTest, AnUnreachableInstanceLetsTheStartRunAlone) {
  ASSERT_TRUE(core::create_dirs(dir_, 0700));
  const int lock = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A flock lock belongs to the open file description, so this one conflicts with a separate open
  // of the same file even within one process.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);  // holds the lock but never listens
  // The short limit of 200 ms keeps the test quick, since nobody will ever answer.
  EXPECT_EQ(SingleInstance::acquire(dir_, {}, nullptr, 200ms)->role(), SingleInstance::Role::Alone);
  ::close(lock);
}

TEST(InstanceDir, PrefersTheRuntimeFolder) {
  char pattern[] = "/tmp/talvex-runtime-XXXXXX";
  const fs::path runtime = ::mkdtemp(pattern);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(instance_dir("com.talvex.launcher", "/fallback"), runtime / "com.talvex.launcher");
  ::setenv("XDG_RUNTIME_DIR", (runtime / "missing").c_str(), 1);
  // The variable is set but names a folder that does not exist, which must lead to the fallback
  // just as an unset variable does.
  EXPECT_EQ(instance_dir("com.talvex.launcher", "/fallback"), fs::path("/fallback"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(instance_dir("com.talvex.launcher", "/fallback"), fs::path("/fallback"));
  (void)core::remove_all(runtime);
}

}  // namespace
}  // namespace platform
