// Project folders of a sync root: what a folder name says (public name and
// password), listing and name resolution, and where a project's index file lives.
// Nothing is cached; every listing reads the sync root afresh.
#pragma once

#include "config.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

struct ProjectDescriptor {
  std::string PublicName;    // shown to clients, names the index file
  std::string InternalName;  // the folder name itself
  std::string Password;      // empty when the folder is not protected
  bool RequiresPassword = false;
};

// NotFound and Ambiguous are the two failures callers tell apart; Other carries
// a text, such as the operating system's reason why the sync root is unreadable.
enum class ProjectErrc { NotFound, Ambiguous, Other };

struct ProjectError {
  ProjectErrc code = ProjectErrc::Other;
  std::string text;  // only for Other
  // "project not found", "project name is ambiguous", or the carried text.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ProjectError& e, ProjectErrc c) { return e.code == c; }
};

// Folder-name grammar: "<public>_<password>_" is protected when both parts are
// non-empty and the password holds no "_"; any other name is public as it is.
[[nodiscard]] ProjectDescriptor ParseProjectDescriptor(std::string_view folderName);

// The public name ParseProjectDescriptor gives for `name`.
[[nodiscard]] std::string PublicProjectName(std::string_view name);

// <JSONOutputDir>/<PublicProjectName(name)>.json, cleaned.
[[nodiscard]] std::string ProjectJSONPath(const PathsConfig& paths, std::string_view name);

// The project folders of `syncRoot` (directories only, links excluded), one per
// public name without regard to case (the first folder in byte order wins),
// sorted by lower-cased public name, then folder name. Fails only when the
// sync root cannot be read.
[[nodiscard]] std::expected<std::vector<ProjectDescriptor>, ProjectError> ListProjectDescriptors(
    std::string_view syncRoot);

// The project that `requested` (trimmed) names: by folder name first, then by
// public name, both without regard to case; NotFound, Ambiguous when two
// different folders answer to the public name, or the listing's failure.
[[nodiscard]] std::expected<ProjectDescriptor, ProjectError> ResolveProjectDescriptor(std::string_view syncRoot,
                                                                                     std::string_view requested);

}  // namespace syncsrv
