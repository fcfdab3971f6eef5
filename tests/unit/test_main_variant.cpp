// The unit tests link the server's code as the console program does.
const int gui_build = 0;
