# The Windows build's test support: what the add-on tool's unit tests use (temporary folders,
# programs, ports, the HTTPS and Pellory fakes, certificates, archives). The PostgreSQL fixture,
# the keeper, the Kubernetes and middleware stand-ins and the pseudo-terminal are Linux only.
yub_library(yub_testing SOURCES process_win32.cc temp_dir.cc ports_win32.cc test_certs.cc https_fake.cc
  pellory_fake.cc zip_files.cc json_schema_check.cc pellory_fake_ui.cc pellory_fake_session.cc
  pellory_fake_pages.cc pellory_certificate_library.cc pellory_networks.cc pellory_rights.cc
  pellory_accounts.cc pellory_entities.cc pellory_entity_types.cc pellory_query.cc pellory_tasks.cc
  pellory_transfer.cc pellory_quelms.cc pellory_agent.cc pellory_catalogs.cc
  DEPS Threads::Threads PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto LibArchive::LibArchive
  nlohmann_json::nlohmann_json yub_encoding pugixml)
target_compile_definitions(yub_testing PRIVATE
  YUB_BIN_DIR="${PROJECT_BINARY_DIR}/bin" YUB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  YUB_BUILD_DIR="${PROJECT_BINARY_DIR}")
