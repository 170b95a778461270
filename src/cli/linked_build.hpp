#pragma once
// The identity a program was linked with. Each executable links one generated source
// that defines linked_build() (cmake/BuildStamp.cmake), so a new stamp recompiles
// nothing but that file.

namespace vorn {

struct LinkedBuild {
  const char* stamp;  // 10 decimal digits
  unsigned protocol;  // the pipe protocol number
};

LinkedBuild linked_build();

}  // namespace vorn
