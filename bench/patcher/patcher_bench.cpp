// Drives one patcher operation for the benchmarks and prints one JSON line with what it measured
// inside the process. The benchmark script times the whole process from outside, like the peers.
//
//   patcher_bench download URL SHA256 SIZE DEST      stream_verified_file into DEST
//   patcher_bench sprites BASE_URL ASSETS_DIR        fetch every outdated sprite of ASSETS_DIR's catalog
//   patcher_bench check MANIFEST_URL INSTALL_DIR     fetch_manifest + is_update_required
//   patcher_bench extract ARCHIVE DEST               extract_zip or extract_tar_gz by the ending
//   patcher_bench inflate GZIP_FILE                  inflate with GzipInflater, discarding the output
//   patcher_bench limited URL STREAMS BYTES_PER_S    STREAMS concurrent GETs of URL, all through one
//                                                    RateLimiter, bodies discarded
//   patcher_bench verify ROOT LIST [index]           check_files over the NUL-separated relative paths
//                                                    of LIST; with "index", through ROOT's verify index
//   patcher_bench update MANIFEST_URL DIR [repair]   a whole update run (or repair) of DIR
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_profile.hpp"
#include "patcher/patcher.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "usage: patcher_bench download|sprites|check|extract|inflate|limited|verify|update ARGS...\n";

// Looks for the VmRSS line and cuts off its six-character label; stol then skips the blanks and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120. If the file cannot be read or has no such
// line the result is 0, and report then counts the whole peak as above idle.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// On Linux ru_maxrss is in KiB, the unit of VmRSS too, so report can subtract one from the other.
// It is a high-water mark for the whole life of the process and does not drop when memory is
// freed.
long peak_kib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reads the clock before anything else, so printing is not part of the time. `extra` must be
// finished JSON members without a leading comma, which is added here only when there are some. The
// error text goes to stderr, so stdout keeps its single JSON line. With a peak of 30720 KiB and
// 10240 idle, the line says 20.0. The return value is the exit code of the process.
int report(bool ok, const std::string& error, Clock::time_point start, long idle_kib, const std::string& extra = {}) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"ok\":%s,\"seconds\":%.4f,\"peak_above_idle_mib\":%.1f%s%s}\n", ok ? "true" : "false", seconds,
              static_cast<double>(peak_kib() - idle_kib) / 1024.0, extra.empty() ? "" : ",", extra.c_str());
  if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const std::string mode = argv[1];
  runtime::Runtime rt;
  auto client = http::Client::create(patcher::update_run_client_options());
  if (!client) return report(false, client.error(), Clock::now(), 0);
  const long idle = resident_kib();
  const auto start = Clock::now();
  patcher::ProgressSink sink = [](patcher::PatchProgress) {};
  patcher::RunContext run{rt, **client, sink};

  if (mode == "download" && argc == 6) {
    patcher::ReleaseTarget release{"package", argv[2], argv[3], std::stoull(argv[4])};
    const patcher::VerifiedDownload download = patcher::game_package_download(release);
    auto n = rt.block_on(patcher::stream_verified_file(rt, **client, download, argv[5], sink));
    return report(n.ok(), n ? "" : n.error().display(), start, idle);
  }
  if (mode == "sprites" && argc == 4) {
    const std::filesystem::path assets = argv[3];
    auto done = rt.block_on(patcher::sync_all_sprite_assets(run, argv[2], assets, assets / "catalog-content.json"));
    return report(done.ok(), done ? "" : done.error().display(), start, idle);
  }
  if (mode == "check" && argc == 4) {
    auto manifest = rt.block_on(patcher::fetch_manifest(rt, **client, argv[2]));
    if (!manifest) return report(false, manifest.error().display(), start, idle);
    const auto& release = manifest->releases.at(std::string(core::platform_key()));
    const bool required = rt.block_on(patcher::is_update_required(rt, argv[3], *manifest, release));
    return report(true, "", start, idle, std::string("\"required\":") + (required ? "true" : "false"));
  }
  if (mode == "extract" && argc == 4) {
    const std::string archive = argv[2];
    auto done = archive.ends_with(".zip") ? patcher::extract_zip(archive, argv[3]) : patcher::extract_tar_gz(archive, argv[3]);
    return report(done.ok(), done ? "" : done.error().display(), start, idle);
  }
  if (mode == "inflate" && argc == 3) {
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return report(false, std::string("cannot open ") + argv[2], start, idle);
    patcher::GzipInflater inflater(fd);
    auto drained = inflater.drain();
    return report(drained.ok(), drained ? "" : drained.error(), start, idle);
  }
  if (mode == "limited" && argc == 5) {
    auto limiter = std::make_shared<patcher::RateLimiter>(std::stoull(argv[4]));
    std::vector<std::thread> streams;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> failed{false};
    const auto begin = Clock::now();
    for (int i = 0; i < std::stoi(argv[3]); ++i) {
      streams.emplace_back([&] {
        http::Request request;
        request.url = argv[2];
        auto count = [&](std::string_view chunk) -> core::Result<void, std::string> {
          received += chunk.size();
          return {};
        };
        auto head = [](const http::ResponseHead& h) -> core::Result<void, std::string> {
          if (!h.success()) return core::fail(h.status_line());
          return {};
        };
        if (!(*client)->stream_blocking(request, head, patcher::throttled_sink(limiter, count))) failed = true;
      });
    }
    for (auto& stream : streams) stream.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return report(!failed, "a transfer failed", start, idle,
                  "\"bytes\":" + std::to_string(received.load()) + ",\"rate\":" +
                      std::to_string(static_cast<double>(received.load()) / seconds));
  }
  if (mode == "verify" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "index"))) {
    const std::filesystem::path root = argv[2];
    std::ifstream list(argv[3], std::ios::binary);
    std::deque<std::string> names;  // the items name them
    std::vector<patcher::FileCheck> items;
    for (std::string name; std::getline(list, name, '\0');) {
      if (!name.empty()) items.push_back({names.emplace_back(std::move(name)), std::nullopt});
    }
    const bool use_index = argc == 5;
    patcher::VerifyIndex index = use_index ? patcher::VerifyIndex::load(root) : patcher::VerifyIndex{};
    const auto states = patcher::check_files(root, items, use_index ? patcher::known_from(index) : patcher::KnownDigest{},
                                             std::max(1u, std::thread::hardware_concurrency()));
    std::size_t hashed = 0, vouched = 0;
    for (const auto& state : states) (state.from_index ? vouched : hashed) += state.sha256.empty() ? 0 : 1;
    if (use_index) {
      if (auto saved = patcher::save_checked(index, root, items, states); !saved) {
        return report(false, saved.error().display(), start, idle);
      }
    }
    return report(hashed + vouched == items.size(), "a file could not be hashed", start, idle,
                  "\"hashed\":" + std::to_string(hashed) + ",\"from_index\":" + std::to_string(vouched));
  }
  if (mode == "update" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "repair"))) {
    patcher::UpdateOptions options;
    options.manifest_url = argv[2];
    options.install_dir = argv[3];
    options.force_repair = argc == 5;
    auto done = rt.block_on(patcher::check_and_update_with_options(rt, options, sink));
    return report(done.ok(), done ? "" : done.error().display(), start, idle);
  }
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}
