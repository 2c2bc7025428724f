#pragma once
// The route table: every route in its order, with its access class and handler.
#include <memory>

#include "web/pipeline.h"

namespace qm::app {

// Builds a pipeline over `ctx` (which must outlive it) with every route built so far.
Result<std::unique_ptr<web::Pipeline>> BuildRoutes(const web::WebContext& ctx);

}  // namespace qm::app
