#pragma once

// Names the calling thread as profilers and `top -H` show it (15 characters
// at most; longer names are cut).

namespace caldrix {

void NameThisThread(const char* name);

}  // namespace caldrix
