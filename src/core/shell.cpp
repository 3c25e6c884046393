/*
 * Maps two enums to fixed lower-case words, returned as views of string literals that stay valid
 * for the whole run.
 */
#include "core/shell.hpp"

namespace core {

std::string_view to_string(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::None: return "none";
    case ProgressStatus::Normal: return "normal";
    case ProgressStatus::Indeterminate: return "indeterminate";
    case ProgressStatus::Paused: return "paused";
    case ProgressStatus::Error: return "error";
  }
  // Reached only by a value outside the enumerators.
  return "none";
}

std::string_view to_string(AttentionKind kind) {
  return kind == AttentionKind::Critical ? "critical" : "informational";
}

}  // namespace core
