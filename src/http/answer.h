// The answer being made to one request: its status, content type and header lines, the access
// record's detail and subject, and the output its bytes go to. The responders write only through it.
#pragma once
#include "platform/fs.h"

#include <cstdint>

// What a send of a file's bytes by the system's file-to-socket call came to.
enum file_send_result {
    file_send_made = 0,           // the call ran; it sends less at the file's end or on a failed send
    file_send_no_system_call = 1, // the system has no such call: nothing was sent
};

// Where an answer's bytes go, as the connection hands it over; `to` is passed to both functions.
struct answer_output {
    void* to;
    // Sends all len bytes: true, or false when the send failed (some bytes may have gone).
    bool (*send)(void* to, const char* buf, int len);
    // Sends count bytes of `file` from `offset`.
    file_send_result (*send_file)(void* to, disk_file file, std::int64_t offset, std::int64_t count);
};

struct answer {
    answer_output output;
    int status;               // the code set; a code the status table does not hold answers 501
    const char* content_type; // a row of the content type table; "": no Content-Type line
    const char* log_subject;  // last part of the access record; none: the content type stands there
    // A redirect's whole "Location: ...\r\n" line, which may be longer than extra_headers holds; none
    // until set. Not owned: it lives in the responder's frame until the head is built.
    const char* location_line;
    char log_detail[1024];    // the access record's detail: the client, the target and the notes on it
    char extra_headers[2048]; // further header lines, each ending in "\r\n"
};

// Starts an answer to be sent on `output`: status 501, no content type, no extra lines, no Location
// line, no subject, an empty detail.
void answer_start(answer* a, answer_output output);

// Sets the status code; the last one set before the head is built wins.
void answer_set_status(answer* a, int code);

// Sets the content type: `type` is a row of the content type table or "", and outlives the answer.
void answer_set_content_type(answer* a, const char* type);

// Appends complete header lines ("...\r\n") to extra_headers; what does not fit is cut.
void answer_add_lines(answer* a, const char* lines);

// Sets the Location line (whole, "Location: ...\r\n"), or none; it must outlive the building of the head.
void answer_set_location(answer* a, const char* line);

// Sets the access record's subject, which must outlive the answer (none: the content type).
void answer_set_subject(answer* a, const char* subject);

// Starts the detail with the client, "\"address:port\"", and when `target` is given a blank and the
// target.
void answer_note_client(answer* a, const char* address, int port, const char* target);

// Adds "[name]" to the detail: the default document that stands for the target.
void answer_note_document(answer* a, const char* name);

// Adds " ;" to the detail: the target was taken as a path and judged.
void answer_note_looked_up(answer* a);

// Sends len bytes of the answer: true, or false when the send failed.
bool answer_send(const answer* a, const char* buf, int len);

// Sends count bytes of `file` from `offset` by the system's file-to-socket call, where there is one.
file_send_result answer_send_file(const answer* a, disk_file file, std::int64_t offset, std::int64_t count);
