/*
 * Collects status, header lines and log text in one answer record, and sends bytes through the
 * callbacks stored in it. answer_start comes first, since the appending functions build on the
 * strings it empties.
 */
#include "http/answer.h"

#include "platform/bounded.h"

void answer_start(answer* a, answer_output output)
{
    a->output = output;
    // Stands until answer_set_status replaces it.
    a->status = 501;
    a->content_type = "";
    a->log_subject = nullptr;
    a->location_line = nullptr;
    a->log_detail[0] = '\0';
    a->extra_headers[0] = '\0';
}

void answer_set_status(answer* a, int code)
{
    a->status = code;
}

void answer_set_content_type(answer* a, const char* type)
{
    a->content_type = type;
}

void answer_add_lines(answer* a, const char* lines)
{
    // Calls accumulate, so each line must bring its own CR LF.
    append_bounded(a->extra_headers, lines, sizeof a->extra_headers);
}

void answer_set_location(answer* a, const char* line)
{
    // Only the pointer is kept: a caller passing a local buffer must reset it to nullptr before
    // returning.
    a->location_line = line;
}

void answer_set_subject(answer* a, const char* subject)
{
    a->log_subject = subject;
}

void answer_note_client(answer* a, const char* address, int port, const char* target)
{
    a->log_detail[0] = '\0';
    append_bounded(a->log_detail, "\"", sizeof a->log_detail);
    append_bounded(a->log_detail, address, sizeof a->log_detail);
    append_bounded(a->log_detail, ":", sizeof a->log_detail);
    append_decimal(a->log_detail, port, sizeof a->log_detail);
    append_bounded(a->log_detail, "\"", sizeof a->log_detail);
    if (target != nullptr) {
        append_bounded(a->log_detail, " ", sizeof a->log_detail);
        append_bounded(a->log_detail, target, sizeof a->log_detail);
    }
}

void answer_note_document(answer* a, const char* name)
{
    append_bounded(a->log_detail, "[", sizeof a->log_detail);
    append_bounded(a->log_detail, name, sizeof a->log_detail);
    append_bounded(a->log_detail, "]", sizeof a->log_detail);
}

void answer_note_looked_up(answer* a)
{
    append_bounded(a->log_detail, " ;", sizeof a->log_detail);
}

bool answer_send(const answer* a, const char* buf, int len)
{
    return a->output.send(a->output.to, buf, len);
}

file_send_result answer_send_file(const answer* a, disk_file file, std::int64_t offset, std::int64_t count)
{
    return a->output.send_file(a->output.to, file, offset, count);
}
