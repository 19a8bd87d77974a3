#pragma once

#include <string>
#include <string_view>

namespace sonvera::headless {

// The reason a model did not load, for the job's one error line: the layers between the job and the
// speech library each put their own "failed to load" and the file's full path in front of it.
std::string plain_load_error(std::string_view model_id, std::string_view error);

} // namespace sonvera::headless
