#include <gtest/gtest.h>

#include <string>

#include "plugins/plugin_library.hpp"
#include "plugins/plugin_records.hpp"

namespace velmor::plugins {
namespace {

TEST(PluginRecords, DefaultsNullsAndRefusals) {
  auto source = wire::read_text<PluginSource>(R"({"kind":"git","location":"x"})");
  ASSERT_TRUE(source) << source.error().full();
  EXPECT_EQ(wire::write_text(*source),
            R"({"kind":"git","location":"x","reference":null,"installation_identity":null,)"
            R"("default_update_policy":null})");

  const std::string required =
      R"("id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","kind":"skill","identity":"i","name":"n",)"
      R"("description":"","relative_path":"p","content_digest":"d")";
  auto component = wire::read_text<PluginComponent>("{" + required + R"(,"command":null})");
  ASSERT_TRUE(component) << component.error().full();
  EXPECT_FALSE(component->command);
  EXPECT_TRUE(component->args.empty() && component->literal_env.empty() && component->tools.empty());
  EXPECT_FALSE(wire::read_text<PluginComponent>("{" + required + R"(,"args":null})"));
  EXPECT_FALSE(wire::read_text<PluginComponent>("{" + required + R"(,"extra":1})"));

  component = wire::read_text<PluginComponent>("{" + required + R"(,"literal_env":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(component);
  EXPECT_EQ(component->literal_env, (TextMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_NE(wire::write_text(*component).find(R"("literal_env":{"a":"2","b":"3"})"), std::string::npos);

  EXPECT_FALSE(wire::read_text<PluginUpdatePolicy>(R"("Auto")"));
  EXPECT_EQ(*wire::read_text<PluginUpdatePolicy>(R"("auto")"), PluginUpdatePolicy::automatic);

  PluginInspection inspection;
  std::string text = wire::write_text(inspection);
  EXPECT_TRUE(wire::read_text<PluginInspection>(text));
  const auto replace = [&](std::string from, std::string to) {
    std::string copy = text;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  EXPECT_FALSE(wire::read_text<PluginInspection>(replace(R"("file_count":0)", R"("file_count":-1)")));
  EXPECT_FALSE(wire::read_text<PluginInspection>(
      replace(R"("inspection_id":"00000000-0000-0000-0000-000000000000")", R"("inspection_id":"x")")));

  PluginRelease release;
  std::string release_text = wire::write_text(release);
  release_text.replace(release_text.find(R"(,"native_components":[])"), 23, "");
  EXPECT_TRUE(wire::read_text<PluginRelease>(release_text)) << release_text;
}

TEST(PluginRecords, ProjectionOfFlags) {
  capabilities::PackageInstallation record;
  record.kind = "plugin";
  record.enabled = true;
  record.security_blocked = true;
  record.update_policy = "auto";
  PluginRelease release;
  PluginComponent remote;
  remote.kind = PluginComponentKind::mcp_connector;
  remote.network = true;
  remote.url = "https://example.com/mcp";
  release.components.push_back(remote);
  auto plugin = PluginLibrary::project(record, release);
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->enabled);
  EXPECT_TRUE(plugin->security_blocked);
  EXPECT_FALSE(plugin->required);
  EXPECT_FALSE(plugin->components.at(0).enabled);
  const auto text = wire::write_text(plugin->components.at(0));
  EXPECT_NE(text.find(R"("command":null)"), std::string::npos);
  EXPECT_EQ(text.find("example.com"), std::string::npos);
  record.update_policy = "Auto";
  EXPECT_EQ(PluginLibrary::project(record, release).error().message(),
            "Plugin update policy is invalid");
}

}  // namespace
}  // namespace velmor::plugins
