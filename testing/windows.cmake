# The Windows build's test support: what the add-on tool's unit tests use (temporary folders,
# programs, ports, the HTTPS and Pellory fakes, certificates, archives). The PostgreSQL fixture,
# the keeper, the Kubernetes and middleware stand-ins and the pseudo-terminal are Linux only.
# windows.h stays out of the unity batches.
set_source_files_properties(process_win32.cc ports_win32.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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

if(YUB_BUILD_TESTS)
  # The add-on tool's client driven from the command line, and the Pellory fake as a program.
  yub_program(plr-ext-lab SOURCES plr_ext_lab.cc DEPS yub_addon_plr yub_addon_plr_task yub_addon_plr_quelm yub_addon_plr_right yub_addon_solution yub_addon_instance yub_addon_instance_request yub_addon_instance_saga yub_addon_entity yub_addon_ova yub_addon_plr_uiplugin CLI11::CLI11
    nlohmann_json::nlohmann_json)
  yub_library(yub_pellory_fake_program SOURCES pellory_fake_program.cc pellory_fake_families.cc
    pellory_ui_plugins.cc
    DEPS yub_testing nlohmann_json::nlohmann_json)
  yub_program(pellory-fake SOURCES pellory_fake_main.cc DEPS yub_pellory_fake_program)
  yub_library(yub_pellory_fake_process SOURCES pellory_fake_process.cc
    DEPS yub_testing GTest::gtest nlohmann_json::nlohmann_json)
endif()
