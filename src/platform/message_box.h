// Message output of the windowless program: a blocking message box without an owner window.
#pragma once

enum message_icon { message_icon_information, message_icon_warning, message_icon_error };

// Shows `text` under `title` and returns when the box is dismissed. Texts are UTF-8.
void message_box(const char* title, const char* text, message_icon icon);
