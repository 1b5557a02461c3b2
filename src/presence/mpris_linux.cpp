/*
 * Reads the track Spotify plays from its MPRIS player service on D-Bus. connection() keeps one
 * private connection and reopens it once it has closed. nowPlaying() fetches all player properties
 * within callMs and builds the text through spotifyTitleOf only while the status is Playing. Every
 * failure along the way gives an empty string.
 */
#include <gio/gio.h>

#include "presence/presence_linux.h"

namespace talvorn {
namespace {

// The presence worker waits this long at most for a player that does not answer.
constexpr int callMs = 500;

// Empty when the key is missing or does not hold a string; the looked-up value is released here.
std::string stringMember(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING);
  if (!v) return "";
  std::string s = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return s;
}

}  // namespace

MprisNowPlaying::MprisNowPlaying(std::string busAddress) : address_(std::move(busAddress)) {}

MprisNowPlaying::~MprisNowPlaying() {
  if (bus_) g_object_unref(bus_);
}

GDBusConnection* MprisNowPlaying::connection() {
  // A closed connection is dropped so this pass opens a new one rather than failing on it.
  if (bus_ && g_dbus_connection_is_closed(bus_)) {
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  if (bus_) return bus_;
  std::string address = address_;
  // An empty stored address means the session bus, looked up afresh each time a connection is
  // needed.
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!a) return nullptr;
    address = a;
    g_free(a);
  }
  // Without a session bus, GLib would start one through dbus-launch at every pass.
  if (address.rfind("autolaunch:", 0) == 0) return nullptr;
  // A connection of our own: the shared one ends the whole process when the bus goes away.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  return bus_;
}

std::string MprisNowPlaying::nowPlaying() {
  GDBusConnection* bus = connection();
  if (!bus) return "";
  // NO_AUTO_START keeps the call from launching Spotify; an absent player, a timeout or an error
  // leaves no reply and so an empty track.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.mpris.MediaPlayer2.spotify", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
      "GetAll", g_variant_new("(s)", "org.mpris.MediaPlayer2.Player"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, callMs, nullptr, nullptr);
  if (!reply) return "";
  GVariant* props = g_variant_get_child_value(reply, 0);
  std::string track;
  if (stringMember(props, "PlaybackStatus") == "Playing") {
    if (GVariant* meta = g_variant_lookup_value(props, "Metadata", G_VARIANT_TYPE_VARDICT)) {
      std::vector<std::string> artists;
      if (GVariant* a = g_variant_lookup_value(meta, "xesam:artist", G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        // Only the array is freed, after its strings are copied, since the strings belong to the
        // variant.
        const gchar** list = g_variant_get_strv(a, &n);
        for (gsize i = 0; i < n; ++i) artists.emplace_back(list[i]);
        g_free(list);
        g_variant_unref(a);
      }
      track = spotifyTitleOf(artists, stringMember(meta, "xesam:title"));
      g_variant_unref(meta);
    }
  }
  g_variant_unref(props);
  g_variant_unref(reply);
  return track;
}

}  // namespace talvorn
