#pragma once
// GNOME's proxy setting (org.gnome.system.proxy); without the schema there is no desktop proxy.
#include "net/netmode.h"

namespace talvorn {

class GSettingsProxy final : public ProxySource {
 public:
  std::optional<url> current() const override;
};

}  // namespace talvorn
