/*
 * Checks how a GLib error from the keyring libraries becomes a KeyringBackendError, and which
 * words in a text count as a sign that secret storage is unavailable. The first test builds a real
 * GError from each table row, maps it, frees it and then compares the kind and, where it matters,
 * the message. The second test gives the keyword check texts that match and texts that come close
 * but do not.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "credential_store/os_keyring_backend.hpp"

namespace credential_store {
namespace {

using Kind = KeyringBackendError::Kind;

// The first three fields make up the GError and kind is the expected answer. The message doubles
// as the expected output text, except in the NoEntry row and the cancelled row.
struct Case {
  GQuark domain;
  gint code;
  const char* message;
  Kind kind;
};

TEST(MapKeyringError, ClassifiesByDomainAndCodeThenByWords) {
  const Case cases[] = {
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection", Kind::Unavailable},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "No such secret item at path: /", Kind::NoEntry},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "received an invalid secret from the secret storage", Kind::Failure},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot autolaunch D-Bus without X11 $DISPLAY", Kind::Unavailable},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory", Kind::Unavailable},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached", Kind::Unavailable},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled", Kind::Unavailable},
      {G_SPAWN_EXIT_ERROR, 1, "Child process exited with code 1", Kind::Unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
       "The name org.freedesktop.secrets was not provided by any .service files", Kind::Unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method", Kind::Unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "Message recipient disconnected", Kind::Unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, "Timed out", Kind::Unavailable},
      // Other platform failures go by their words, in any letter case.
      {G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "The Secret Service refused", Kind::Unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "bad argument", Kind::Failure},
      {g_quark_from_static_string("other-error"), 1, "The KEYCHAIN is busy", Kind::Unavailable},
      {g_quark_from_static_string("other-error"), 1, "no such interface here", Kind::Unavailable},
      {g_quark_from_static_string("other-error"), 1, "lost the Session Bus", Kind::Unavailable},
      {g_quark_from_static_string("other-error"), 1, "value too long", Kind::Failure},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, c.message);
    const KeyringBackendError mapped = map_keyring_error(error);
    // Freed before the checks on purpose of order: mapped must hold its own copy of the text,
    // because the GError's message is gone by the time mapped.message is compared.
    g_error_free(error);
    EXPECT_EQ(mapped.kind, c.kind) << c.message;
    // For a missing entry the kind is the whole answer, so its message is left unchecked.
    if (c.kind == Kind::NoEntry) continue;
    // The text is passed on as received, not lower-cased; a cancelled call says why.
    if (c.domain == G_IO_ERROR && c.code == G_IO_ERROR_CANCELLED) {
      // The row's own text, "Operation was cancelled", must not come through here; the mapping
      // puts this sentence in its place.
      EXPECT_EQ(mapped.message, "Secret Service did not answer in time");
    } else {
      EXPECT_EQ(mapped.message, c.message);
    }
  }
}

TEST(MentionsUnavailableStorage, IsTheKeywordTest) {
  // A keyword may stand anywhere in the text and in any letter case, as in "a D-Bus thing".
  for (const char* text : {"dbus", "a D-Bus thing", "SECRET SERVICE", "no such interface", "session bus", "Keychain"}) {
    EXPECT_TRUE(mentions_unavailable_storage(text)) << text;
  }
  // Parts of a keyword are not enough: "secret" and "service" fail one by one although "SECRET
  // SERVICE" matches, and "key chain" fails because of the space.
  for (const char* text : {"", "secret", "service", "bus", "key chain", "interface"}) {
    EXPECT_FALSE(mentions_unavailable_storage(text)) << text;
  }
}

}  // namespace
}  // namespace credential_store
