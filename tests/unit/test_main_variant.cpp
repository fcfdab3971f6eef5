// The unit tests link the server's code as the console program does.
#include "base/variant.h"

const int gui_build = 0;
