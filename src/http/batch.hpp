// Many requests on one libcurl multi handle driven from one thread: a fixed set of transfer slots,
// each taking the next request as soon as its last one ends, over connections kept alive between
// requests. Redirects are followed hop by hop as the client follows them, each hop with the
// request's total timeout.
#pragma once

#include <cstddef>
#include <functional>

#include "http/client.hpp"
#include "http/handle_pool.hpp"
#include "http/transfer.hpp"

namespace http::detail {

// The transfer plan of one request, as the client makes it (total timeout included), or why the
// request cannot be sent.
using PlanFor = std::function<core::Result<TransferPlan, Error>(const Request&)>;

core::Result<void, Error> run_batch(HandlePool& pool, std::size_t parallel, const PlanFor& plan_for,
                                    const NextRequest& next, const RequestDone& done,
                                    const runtime::CancellationToken* cancel);

}  // namespace http::detail
