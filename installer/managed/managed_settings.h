// Claude Code's managed settings for every account of the machine, written
// by an administrator (-managed, as root): the one level above a folder's
// own .claude/settings.json, so that no folder can send Claude Code, its
// prompt and the tenant key elsewhere.
//
// The installer owns one drop-in file in the system's managed-settings.d
// folder. Claude Code (2.1.83 and later) merges the drop-ins over
// managed-settings.json, in byte order of their names, a later one winning;
// the name begins with "zz-" so that it comes after the usual ones. It holds
// the gateway origin and the nonessential-traffic switch, the one provider
// Claude Code may use (allowedProviders, honoured from 2.1.285: a folder's
// switch to Bedrock, Vertex or Foundry is then refused), the proxy, CA
// and TLS variables, pinned so that no folder can put a reader between
// Claude Code and the gateway, and a key helper that prints each account's
// own key file, with what could send the key elsewhere pinned empty. On
// request, also the switches that keep a folder's programs (hooks, MCP
// servers, plugin marketplaces) from running. Never the key: the folder is
// readable by every account. The company's managed-settings.json and every other drop-in
// are never touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "claude_code/claude_code_settings.h"
#include "base/errors.h"
#include "base/json_document.h"

inline constexpr std::string_view managedDropInName = "zz-plenko-claude-code-gateway.json";

// The drop-in file, in managedSettingsDirectory()'s managed-settings.d.
std::string managedDropInPath();

// "-managed needs root" unless this process runs as root.
Status checkRunningAsRoot();

// Claude Code's only provider under the drop-in: the gateway, a custom
// endpoint at the pinned ANTHROPIC_BASE_URL.
inline constexpr std::string_view gatewayProvider = "customEndpoint";

struct PinnedVariable {
  std::string name;
  std::string value;
};

// The administrator's network for every account, as given on the command
// line (-proxy, -ca-certs); empty for none. Never the run's environment: a
// profile written on a workstation, or a drop-in written by an MDM script
// as root, would carry that one machine's proxy and authorities to every
// Mac.
struct AdministratorNetwork {
  std::string proxy;    // an http:// or https:// URL
  std::string caCerts;  // an absolute path on the Macs
};

// Refuses a proxy that is not an http or https URL with a host, and an
// authority file that is not an absolute path (Claude Code would read a
// relative one in each folder it starts in); neither may hold a control
// character or a space.
Status checkAdministratorNetwork(const AdministratorNetwork& network);

// The proxy, CA and TLS variables the drop-in pins beside the gateway, in
// their order there. Measured with Claude Code 2.1.349: a folder's
// HTTPS_PROXY, https_proxy and ALL_PROXY are honoured, its
// NODE_EXTRA_CA_CERTS lets a proxy open the TLS, its
// NODE_TLS_REJECT_UNAUTHORIZED "0" lets any certificate through; an empty
// managed value stands for unset. So: the administrator's proxy in every
// proxy variable (NO_PROXY empty) or none (NO_PROXY the gateway's host), the
// administrator's authority file or none, certificates always checked.
Result<std::vector<PinnedVariable>> networkPins(const std::string& origin, const AdministratorNetwork& network);

// What the administrator chooses beyond the gateway.
struct ManagedChoices {
  // Only programs the managed settings name run: no folder's hooks, status
  // line, MCP servers or plugin marketplace, and no user's own either
  // (allowManagedHooksOnly, allowedMcpServers [], strictKnownMarketplaces []).
  bool managedProgramsOnly = false;
  // The key helper that prints each account's key file. Left out under a
  // configuration profile: Claude Code takes a key helper from the highest
  // managed source alone, and a lower one that names one loses its
  // ANTHROPIC_BASE_URL with it (measured with a server-managed source
  // above the files).
  bool keyHelper = true;
};

// Whether the device's configuration profile takes part in choosing Claude
// Code's managed settings (it sets a policy key or managedSourcesBehavior):
// the drop-in is then below it for every account. (An account's own
// profile is above it for that account alone: a warning.)
bool deviceProfileAboveTheFiles(const PreferencesReader& readPreferences);

// The variables the drop-in always pins empty, beside the network pins
// (measured with Claude Code 2.1.351; a managed empty value counts as
// unset and beats every other source):
// - ANTHROPIC_API_KEY: the key then comes from the managed key helper
//   alone; otherwise a folder's key (or the shell's) goes as x-api-key
//   beside the helper's, and the gateway takes the folder's tenant;
// - ANTHROPIC_AUTH_TOKEN: it rides on every request to the gateway as
//   Authorization: Bearer (measured with 2.1.358: a folder's, another
//   tenant's key, reaches the gateway beside the key helper's);
// - ANTHROPIC_CUSTOM_HEADERS: it rides on every request to the gateway (a
//   folder's "x-api-key: ..." replaces the tenant key);
// - _CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL: on, it sends the key in
//   Claude Code's environment to api.anthropic.com, also under the
//   gateway's base URL and allowedProviders.
std::vector<PinnedVariable> emptiedVariables();

// The variables the drop-in pins empty where the administrator asks that
// only managed programs run (measured with Claude Code 2.1.358: a managed
// empty value beats a folder's, and then neither runs):
// CLAUDE_CODE_SHELL_PREFIX, the program Claude Code puts before every
// command of its Bash tool, and CLAUDE_ENV_FILE, the file the shell
// sources first; a folder's gets the prompt on Claude Code's command line.
std::vector<PinnedVariable> emptiedProgramVariables();

// The settings the drop-in holds: env (ANTHROPIC_BASE_URL, the
// nonessential-traffic switch "1", then the pins and the emptied variables,
// every value a string), the key helper that prints each account's own key
// file (so that no folder's helper runs), allowedProviders (the gateway
// alone), and what choices asks for. A configuration profile for device
// management carries the same, never the key.
JsonValue managedSettings(const std::string& origin, const std::vector<PinnedVariable>& pins,
                          const ManagedChoices& choices = {});

// Writes the drop-in (mode 0644, owned by root), making the folders that are
// missing (0755) and noting them, so that the removal takes away only those.
// Refuses, before writing anything, a managed folder that is a link or not a
// folder, is not root's or can be written by group or others, and a drop-in
// that is not a regular file of one link: nothing is written through a link.
Status writeManagedSettings(const JsonValue& settings);

// Removes the drop-in and the folders its writing made, once they are empty;
// refuses folders as the writing does.
Status removeManagedSettings();

// What else among the managed settings decides instead of the drop-in
// holding settings (a later drop-in, or a configuration profile above the
// files, setting the gateway, the switch, a pinned variable or another of
// its settings otherwise; another file's list that Claude Code joins to
// ours, allowedProviders or an allowlist of programs; a file Claude Code
// cannot read), for a warning.
// Each account's Claude Code composes the sources its own way (its own
// profile, the device's, the files): each warning is given once.
std::vector<std::string> managedSettingsConflicts(const JsonValue& settings, const PreferencesReader& readPreferences);
