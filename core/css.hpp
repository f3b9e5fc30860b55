// The CSS model and its writer.
#pragma once

namespace wevra::core {}  // namespace wevra::core
