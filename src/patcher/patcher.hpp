// The patcher as the rest of the launcher sees it: keeping an installation in step with a
// release (update runs, repairs, the check whether one is due) and the pieces of it that
// commands, tools and benchmarks drive directly. Code outside src/patcher includes only this
// header; inside, each sub-folder is one concern and includes only folders below its own.
#pragma once

#include "patcher/manifest/models.hpp"  // the manifest records, the progress record and the error type
#include "patcher/files/blocking.hpp"  // file-system work on the blocking pool, a failed worker as an error value
#include "patcher/files/disk_space.hpp"  // free-space probe (statvfs) and the room check before writing
#include "patcher/files/paths.hpp"  // where the client executable lies inside an installation
#include "patcher/transfer/download.hpp"  // verified downloads, the progress sink and throttle, HTTP error texts
#include "patcher/transfer/rate_limiter.hpp"  // the byte rate shared by every transfer of a run
#include "patcher/check/file_check.hpp"  // checking one installed file against its size and digest
#include "patcher/check/markers.hpp"  // the release, installation and module markers
#include "patcher/archive/extractor.hpp"  // unpacking zip and tar.gz packages, installed file modes
#include "patcher/archive/gzip_inflater.hpp"  // the checked multi-member gzip reader
#include "patcher/install/move_install.hpp"  // moving an installation to another folder, the player's files kept
#include "patcher/install/uninstall.hpp"  // removing exactly the files the launcher put into an installation
#include "patcher/modules/modules.hpp"  // the run context and the sprite, minimap and locale steps
#include "patcher/run/network_retry.hpp"  // running an update again after a transient network failure
#include "patcher/run/orchestrator.hpp"  // an update run with its options, whether a run is due, the ready record
#include "patcher/chunks/chunk_codec.hpp"  // how a chunk is stored: a zstd frame or its own bytes
#include "patcher/chunks/content_index.hpp"  // reading and writing a chunked release's content index
#include "patcher/chunks/file_chunks.hpp"  // cutting a file into chunks and hashing them
