#pragma once
// Attachments of a person's message: file markers ("!file[id]") in the text become numbered marks such
// as "[Image 1]", and a note listing the message's context references (files, cards, notes, folders)
// and how the agent reads each is appended. Pure functions over the text and the "context_refs".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// The numbering of one attached file.
struct FileMark {
    std::string id;
    std::uint64_t number = 0;  // from 1, pictures and other files counted apart
    bool picture = false;
    bool marked = false;  // the text holds a marker for it
};

// The text with every marker replaced, followed by the note (nothing when nothing is listed).
std::string user_text_with_attachments(std::string_view text, json::Value const& refs);
// The text without markers, trimmed.
std::string strip_file_markers(std::string_view text);
// Whether a reference is a picture file (by the extension of its label, else its file path).
bool attachment_is_image(json::Value const& ref);
// The distinct ids of the text's markers, in order of first appearance.
std::vector<std::string> marker_ids(std::string_view text);
std::vector<FileMark> file_marks(std::string_view text, json::Value const& refs);
// Keeps the ids that some record's "id", written as text, equals ("undefined" for a record without).
void ids_with_records(std::vector<std::string>& ids, std::vector<json::Value> const& records);
// "\n\n<attached-context>\n...\n</attached-context>", or "".
std::string attached_context_note(json::Value const& refs, std::vector<FileMark> const& marks);
std::string context_item_line(json::Value const& ref, std::vector<FileMark> const& marks);
std::string describe_attached_folder(json::Value const& ref, std::string_view label, std::string_view id,
                                     std::string_view singular, std::string_view plural, std::string_view tool);

}  // namespace palvenor::agent
