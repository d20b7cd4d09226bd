#include "backend/backend_config.h"

#include "buildconfig/config.h"

namespace sorn::backend {

Result<BackendConfig> loadEmbeddedBackendConfig() {
  SORN_ASSIGN(auto config, buildconfig::Load());
  SORN_ASSIGN(auto key, buildconfig::PublicKey());
  return BackendConfig{.Endpoint = config.Endpoint, .PublicKey = key};
}

}  // namespace sorn::backend
