# Third-party libraries, all from Debian's packages (tools/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
# Boost 1.81 (Beast, Asio) is header-only for our use.
find_package(Boost 1.81 EXACT REQUIRED)
