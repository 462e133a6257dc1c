// The program's own icon: a signed page with its seal. Drawn rather than
// loaded, so that every size is sharp and the program needs no file beside it.
#pragma once

#include <QIcon>

namespace vel::app {

QIcon ProgramIcon();

}  // namespace vel::app
