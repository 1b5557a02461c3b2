#pragma once
// The Internet Settings of the current user; the bypass list and automatic configuration are not used.
#include "net/netmode.h"

namespace talvorn {

class RegistryProxy final : public ProxySource {
 public:
  std::optional<url> current() const override;
};

}  // namespace talvorn
