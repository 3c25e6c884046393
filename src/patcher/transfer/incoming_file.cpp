#include "patcher/transfer/incoming_file.hpp"

#include <sys/stat.h>

#include <utility>

#include "patcher/transfer/download.hpp"

namespace patcher {

namespace fs = std::filesystem;
using core::fail;

core::ReplaceOptions installation_file_options() {
  core::ReplaceOptions options;
  options.temp_suffix = kTempSuffix;
  options.unnamed_first = true;
  options.durable = false;
  return options;
}

core::Result<IncomingFile, PatcherError> IncomingFile::create(const fs::path& destination) {
  auto file = core::ReplacingFile::create(destination, installation_file_options());
  if (!file) return fail(PatcherError::io(std::move(file).error()));
  return IncomingFile(std::move(file).value());
}

core::Result<void, PatcherError> IncomingFile::write(std::span<const std::string_view> pieces) {
  if (auto written = file_.write(pieces); !written) return fail(PatcherError::io(written.error()));
  return {};
}

core::Result<FileStamp, PatcherError> IncomingFile::commit() {
  struct stat placed {};
  if (auto committed = file_.commit(&placed); !committed) return fail(PatcherError::io(committed.error()));
  return stamp_from(placed);
}

}  // namespace patcher
