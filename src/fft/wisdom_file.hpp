// FFTW wisdom kept in the user's cache directory between runs.
#pragma once

#include <string>

namespace tavi::detail {

// The wisdom file of this FFTW version and processor for one of FFTW's
// interfaces (`prefix` "fftw" for double precision, "fftwf" for single, whose
// wisdom FFTW keeps apart): $XDG_CACHE_HOME/tavi or ~/.cache/tavi; empty when
// neither directory is known.
std::string wisdom_path(const std::string& prefix);

// The file's contents, or empty when it is missing, unreadable or larger than
// any wisdom FFTW writes for this library.
std::string read_wisdom(const std::string& path);

// Replaces the file by `text` atomically (a temporary file renamed over it),
// creating the directory; failures are ignored, since wisdom only saves time.
void write_wisdom(const std::string& path, const std::string& text);

}  // namespace tavi::detail
