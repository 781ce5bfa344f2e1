// "Did you mean" for names typed on the command line.
#pragma once

#include <string>
#include <vector>

namespace rqfx {

// The candidates nearest to a mistyped word (by edit distance, case ignored), at
// most `max` of them and only those close enough to be a plausible typo.
std::vector<std::string> Nearest(const std::string& word,
                                 const std::vector<std::string>& candidates, size_t max = 3);

// "; did you mean 'a' or 'b'?" for the nearest candidates, or "" when none is near.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace rqfx
