// The update runs in progress, so that a player can pause them (cancel_game_update), a close
// request can ask first, and an uninstall or a move can refuse while one writes the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <mutex>

#include "runtime/sync.hpp"

namespace commands {

class UpdateRuns {
 public:
  // One registered run: it stays registered until the handle is destroyed.
  class Handle {
   public:
    Handle(UpdateRuns& runs, std::uint64_t id, runtime::CancellationToken token)
        : runs_(&runs), id_(id), token_(std::move(token)) {}
    Handle(Handle&& other) noexcept
        : runs_(std::exchange(other.runs_, nullptr)), id_(other.id_), token_(other.token_) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle();
    const runtime::CancellationToken& token() const { return token_; }

   private:
    UpdateRuns* runs_;
    std::uint64_t id_;
    runtime::CancellationToken token_;
  };

  // Registers a run with a fresh token.
  Handle begin();
  // Fires the token of every registered run; how many there were.
  std::size_t cancel_all();
  bool any_running() const;

  // Whether a close request of the window is to be held (and asked about) because a run is in
  // progress. A second request within kCloseInsistence of a held one is not held, so that a window
  // whose page does not answer can still be closed (a partial download stays for the next start).
  static constexpr std::chrono::seconds kCloseInsistence{15};
  bool hold_close(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> close_held_at_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, runtime::CancellationToken> running_;
};

}  // namespace commands
