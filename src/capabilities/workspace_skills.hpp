#pragma once

// Skills written where engines read them: published copies in a workspace's .agents/skills, each
// with a marker in .agents/velmor-skills, and the files of a skill content object.
//
// A working directory is writable by the agent, so everything below it is reached through
// directory descriptors without following links, and .agents, .agents/skills and
// .agents/velmor-skills must be real directories of this user: a link planted there never moves
// a write, rename or removal outside the working directory.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmor::capabilities {

// Publishes (`content` set: a skill content object) or withdraws (`content` null) the copy of
// skill `name` in `working_directory`, staged in .agents/.tmp<random> and committed by renames;
// a failed commit puts the previous copy back and leaves the marker as it was. Re-publishing the
// content a marker already names writes nothing. Refuses, leaving the workspace as it was:
// "workspace Skill belongs to another source: <name>" (the marker names another identity),
// "workspace Skill contains user content: <name>" (a copy without marker or changed since),
// "workspace Skill entry is not a managed directory: <name>", "workspace Skill name does not
// match its directory", the name rules, the skill reader's errors. The caller holds the
// publication lock.
support::Status publish_workspace_skill(const std::filesystem::path& working_directory,
                                        std::string_view identity, std::string_view name,
                                        const nlohmann::json* content);

// Writes each file of `content` below `directory` (created with missing parents). Errors:
// "Skill files", "Skill file path", "Skill file escapes its directory" (absolute, backslash, a
// leading "." or any ".." component), "Skill file content", "duplicate Skill file", the Base64
// decoder's and the system's.
support::Status write_skill_files(const std::filesystem::path& directory,
                                  const nlohmann::json& content);
// As write_skill_files into the directory `name` below `parent_fd`, never following a link.
support::Status write_skill_files_at(int parent_fd, const std::string& name,
                                     const nlohmann::json& content);

// Mode 0500 for every directory and 0400 for every other entry below `path` and for `path`
// itself (a link at `path` is followed, none below it).
support::Status make_tree_read_only(const std::filesystem::path& path);

}  // namespace velmor::capabilities
