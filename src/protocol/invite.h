// Invite links: the one line "korvel://invite?..." a person is given to join
// an org, its writer and its parser. Pure functions over constant tables;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/role.h"

namespace korvel::protocol {

// One invite link; in memory only.
struct InviteLink {
  std::string API;                   // u: the control URL
  std::string Controller;            // d
  std::string Org;                   // o
  std::string Code;                  // c: the invite code
  std::string Issuer;                // i, or p with t: empty without SSO
  std::string ClientID;              // k
  std::optional<korvel::Role> Role;  // r: none when the link shows nothing
  std::string Name;                  // n
  bool Approve = false;              // a

  // The link text. Never fails and validates nothing.
  std::string String() const;
};

// Parses a pasted link. Every error text is written for the person who pasted it.
Result<InviteLink> ParseInviteLink(std::string_view text);

// The Microsoft Entra tenant an issuer URL names (lower case), or "".
std::string EntraTenant(std::string_view issuer);

// The Entra sign-in address an issuer starts with ("https://login.
// microsoftonline.com/"), which the "ms" short form of an invite link
// stands for. A platform value: set it once at start-up, or in a test to
// put an identity provider of its own in Entra's place.
void SetEntraLoginPrefix(std::string prefix);
std::string EntraLoginPrefix();

}  // namespace korvel::protocol
