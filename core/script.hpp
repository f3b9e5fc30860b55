// The script model and its writer.
#pragma once

namespace wevra::core {}  // namespace wevra::core
