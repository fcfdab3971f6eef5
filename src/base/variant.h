// Which of the two programs this is: each program's entry file defines the constant.
#pragma once

// 1 in the windowless program (messages in boxes, no console), 0 in the console program.
extern const int gui_build;
