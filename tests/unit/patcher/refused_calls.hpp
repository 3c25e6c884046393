// Makes this process refuse a system call the way an older kernel or another file system would,
// so that the code's other way is taken for real. For child processes of a test: a refusal lasts
// for the rest of the process and cannot be lifted.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace patcher_test {

#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Calls `number` with any bit of `flags` set in argument `arg` (any call at all when `arg` is
// negative) fail with `error`; true when the filter is in place.
inline bool refuse_call_with_flags(long number, int arg, std::uint32_t flags, int error) {
  const bool any = arg < 0;
  const auto argument = static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) + 8 * (any ? 0 : arg));
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),
      any ? sock_filter BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0) : sock_filter BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every call of `number` fails with `error`, as on a kernel without it.
inline bool refuse_call(long number, int error) { return refuse_call_with_flags(number, -1, 0, error); }

// linkat(fd, "", ..., AT_EMPTY_PATH) refused as kernels before 6.10 refuse it to unprivileged users.
inline bool refuse_descriptor_links() { return refuse_call_with_flags(SYS_linkat, 4, AT_EMPTY_PATH, EPERM); }

// Unnamed files refused as a file system without them refuses them (FUSE mounts, for one).
inline bool refuse_unnamed_files() {
  constexpr std::uint32_t kUnnamed = O_TMPFILE & ~O_DIRECTORY;
#ifdef SYS_open
  if (!refuse_call_with_flags(SYS_open, 1, kUnnamed, EOPNOTSUPP)) return false;
#endif
  return refuse_call_with_flags(SYS_openat, 2, kUnnamed, EOPNOTSUPP);
}

}  // namespace patcher_test
