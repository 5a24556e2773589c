#pragma once

// The checks every reader of Artifact declarations makes on their texts.

#include <set>
#include <string>
#include <vector>

#include "protocol/worker_message.hpp"
#include "support/error.hpp"

namespace velmor::runs {

// A declaration split into the segments of its name and of its path.
struct DeclarationSegments {
  std::vector<std::string> name;
  std::vector<std::string> path;
};

// Whether two declarations may name the same path text.
enum class RepeatedPaths { allowed, refused };

// Splits declarations one at a time, in order, each checked against the ones before it.
class DeclarationSplitter {
 public:
  explicit DeclarationSplitter(RepeatedPaths repeated_paths) : repeated_paths_(repeated_paths) {}

  // The segments of the next declaration, or "invalid Artifact declaration" when its name or
  // path is not valid (1 to 512 bytes of plain relative segments), its name text repeats an
  // earlier one, or (when refused) its path text does.
  support::Result<DeclarationSegments> next(const protocol::ArtifactDeclaration& declaration);

 private:
  RepeatedPaths repeated_paths_;
  std::set<std::string> names_;
  std::set<std::string> paths_;
};

}  // namespace velmor::runs
