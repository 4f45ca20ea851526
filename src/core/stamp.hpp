#pragma once
// The one local time stamp for names of files and folders we make.
#include <chrono>
#include <string>

namespace zarvo {

// "2024-05-01_13-07-09" in local time: a name part for backups and kept
// copies that sorts by time and holds no character a file name may not.
std::string local_stamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
// The same instant in another strftime form, for names whose form is fixed
// elsewhere (repair snapshots: "%Y%m%d-%H%M%S").
std::string local_stamp(std::chrono::system_clock::time_point at, const char* format);

}  // namespace zarvo
