/*
 * Pins the exact text of the JSON schema and the instructions that describe a structured result,
 * then checks which envelopes the parser accepts. Both halves use the same list of enabled
 * results, which holds two entries of one name so that the choice between them shows. The text
 * tests compare whole strings, so a change of wording, key order or limits fails them. The parser
 * tests start from two valid envelopes and alter one member at a time.
 */
#include "engines/structured_result.hpp"

#include "gtest/gtest.h"

namespace velmor::engines {
namespace {

using nlohmann::json;
using Envelope = StructuredResultEnvelope;

// Written without spaces and with sorted keys, as the JSON library dumps it. The envelope schema
// must contain this same text, so it is reused below.
const char* const kArtifactsSchema =
    R"({"items":{"additionalProperties":false,"properties":{"name":{"maxLength":512,"minLength":1,"type":"string"},"path":{"maxLength":512,"minLength":1,"type":"string"}},"required":["name","path"],"type":"object"},"maxItems":128,"type":"array"})";

// {"a":"xxxxxxxxxxxx"} is 20 bytes of compact JSON: exactly the bound of "summary".
std::vector<EnabledStructuredResult> results() {
  // The two entries named "summary" differ in bound and in whether they take a reply: 20 bytes and
  // yes against 1000 bytes and no. Picking the wrong one would therefore change the parser's
  // outcome.
  return {{"summary", "A summary",
           json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"), 20, true},
          {"plain", "No reply", json(nullptr), 100, false},
          {"summary", "A later namesake", json::object(), 1000, false}};
}

TEST(StructuredResultSchemas, GoldenTexts) {
  EXPECT_EQ(artifact_declarations_schema().dump(), kArtifactsSchema);

  // The head and tail surround the list of allowed names, the one part that depends on the enabled
  // results.
  const std::string envelope_schema_head =
      R"({"additionalProperties":false,"properties":{"artifacts":)" +
      std::string(kArtifactsSchema) +
      R"(,"body":{"type":"string"},"kind":{"enum":["text","structured_result"],"type":"string"},"name":{"enum":)";
  const std::string envelope_schema_tail =
      R"(,"type":"string"},"payload":{"type":"object"}},"required":["kind","body","name","payload","artifacts"],"type":"object"})";
  // With nothing enabled the empty name is still allowed, because a plain text envelope carries
  // it.
  EXPECT_EQ(structured_result_output_schema({}),
            envelope_schema_head + R"([""])" + envelope_schema_tail);
  // Namesakes are not merged: the list keeps one entry for each result, in the given order, after
  // the empty name.
  EXPECT_EQ(structured_result_output_schema(results()),
            envelope_schema_head + R"(["","summary","plain","summary"])" + envelope_schema_tail);

  // The length guards the wording of the preamble without repeating it here; an edit that changes
  // its size has to update this number.
  EXPECT_EQ(STRUCTURED_RESULT_ENVELOPE_PREAMBLE.size(), 633u);
  EXPECT_EQ(structured_result_envelope_instructions({}),
            std::string(STRUCTURED_RESULT_ENVELOPE_PREAMBLE) + "[]");
  // Each result is written with sorted keys, and a missing payload schema appears as null instead
  // of being left out.
  EXPECT_EQ(
      structured_result_envelope_instructions({results()[0], results()[1]}),
      std::string(STRUCTURED_RESULT_ENVELOPE_PREAMBLE) +
          R"([{"accepts_reply":true,"description":"A summary","max_payload_bytes":20,"name":"summary","payload_schema":{"properties":{"a":{"type":"string"}},"type":"object"}},)"
          R"({"accepts_reply":false,"description":"No reply","max_payload_bytes":100,"name":"plain","payload_schema":null}])");
  // The byte 0xff cannot occur in UTF-8, and the JSON library refuses to dump such a string. The
  // function has to report that as an empty result and not let an exception out.
  EXPECT_FALSE(structured_result_output_schema({{"bad\xff", "", json::object(), 1, false}}))
      << "a name that is not UTF-8 cannot be written";
}

// Takes the members as JSON values and not as strings, so that a case can also put a value of the
// wrong type in them.
json envelope(const char* kind, json body, json name, json payload,
              json artifacts = json::array()) {
  return {{"kind", kind},
          {"body", std::move(body)},
          {"name", std::move(name)},
          {"payload", std::move(payload)},
          {"artifacts", std::move(artifacts)}};
}

// Gives each declaration its own name and path, so the cases at 128 and 129 differ in their number
// and not in duplicates.
json declarations(std::size_t count) {
  json out = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({{"name", "f" + std::to_string(i)}, {"path", "out/f" + std::to_string(i)}});
  }
  return out;
}

TEST(ParseStructuredResultEnvelope, Table) {
  // {"a":""} is 8 bytes, so 12 more make 20, the bound of the first "summary", and 13 make 21, one
  // too many.
  const json at_bound = {{"a", std::string(12, 'x')}};
  const json past_bound = {{"a", std::string(13, 'x')}};
  // The same artifact as one_json, in the form the parser should return.
  const std::vector<protocol::ArtifactDeclaration> one = {{"report.pdf", "out/report.pdf"}};
  const json one_json = json::array({{{"name", "report.pdf"}, {"path", "out/report.pdf"}}});

  struct Case {
    const char* what;
    json value;
    std::optional<Envelope> expected;
  };
  // Works on a copy, so the base envelopes stay valid for the other cases. It replaces a member or
  // adds one that was not there.
  const auto with = [](json value, const char* key, json member) {
    value[key] = std::move(member);
    return value;
  };
  const auto without = [](json value, const char* key) {
    value.erase(key);
    return value;
  };
  const json text = envelope("text", "Done.", "", json::object(), one_json);
  const json result = envelope("structured_result", "Here it is", "summary", at_bound);
  // A text envelope needs a non-empty body, an empty name and an empty payload, and exactly the
  // five members. For a result an empty body means no reply, and a body sent for "plain" is
  // dropped while its artifacts are kept. The payload of 21 bytes is refused although the later
  // "summary" would allow 1000, so the first match decides.
  const Case cases[] = {
      {"text", text, Envelope{Envelope::Text{"Done.", one}}},
      {"text with a sixth member", with(text, "extra", 1), std::nullopt},
      {"text with a name", with(text, "name", "summary"), std::nullopt},
      {"text with a payload member", with(text, "payload", {{"a", 1}}), std::nullopt},
      {"text with an empty body", with(text, "body", ""), std::nullopt},
      {"text with a body that is no string", with(text, "body", 5), std::nullopt},
      {"missing artifacts", without(text, "artifacts"), std::nullopt},
      {"not an object", json::array({text}), std::nullopt},
      {"unknown kind", with(text, "kind", "image"), std::nullopt},
      {"kind that is no string", with(text, "kind", 1), std::nullopt},
      {"128 artifacts", with(text, "artifacts", declarations(128)),
       Envelope{Envelope::Text{
           "Done.", *protocol::wire::read_value<std::vector<protocol::ArtifactDeclaration>>(
                        declarations(128))}}},
      {"129 artifacts", with(text, "artifacts", declarations(129)), std::nullopt},
      {"an artifact with a third member",
       with(text, "artifacts", json::array({{{"name", "a"}, {"path", "b"}, {"size", 1}}})),
       std::nullopt},
      {"an artifact without a path", with(text, "artifacts", json::array({{{"name", "a"}}})),
       std::nullopt},
      {"result with a reply", result,
       Envelope{Envelope::StructuredResult{"summary", at_bound, "Here it is", {}}}},
      {"result with an empty reply", with(result, "body", ""),
       Envelope{Envelope::StructuredResult{"summary", at_bound, std::nullopt, {}}}},
      {"result that takes no reply drops the body",
       envelope("structured_result", "ignored", "plain", {{"k", 1}}, one_json),
       Envelope{Envelope::StructuredResult{"plain", {{"k", 1}}, std::nullopt, one}}},
      {"payload one byte past its bound (the first namesake counts)",
       with(result, "payload", past_bound), std::nullopt},
      {"payload that is no object", with(result, "payload", json::array()), std::nullopt},
      {"unknown result name", with(result, "name", "forecast"), std::nullopt},
      {"empty result name", with(result, "name", ""), std::nullopt},
      {"result body that is no string", with(result, "body", nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares optionals, so a refusal matches an absent expectation and an accepted envelope has
    // to be equal in every part.
    EXPECT_EQ(parse_structured_result_envelope(c.value, results()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velmor::engines
