// Text written into pages: names made safe as HTML, paths made into links.
#pragma once
#include <cstddef>

// Copies src into dst (size bytes) with & < > " written as &amp; &lt; &gt; &quot;; a cut never splits one.
void html_escape(const char* src, char* dst, std::size_t size);

// Writes the link for path src into dst (size bytes): its leading slashes collapsed to one, and every
// byte outside A-Z a-z 0-9 - . _ ~ / as %XX (upper-case hex); a cut never splits an escape.
void encode_link(const char* src, char* dst, std::size_t size);
