# Build settings: every deployment value lives here as a cache variable and
# reaches the code through one generated header.
set(PEXAL_APP_URL "https://pexal.ir" CACHE STRING "Address of the web application an installed Pexal opens")
option(PEXAL_DEMO "Build for the bundled demo on loopback: its address, sign-in and push service (scripts/run)" OFF)
set(PEXAL_ENV_FILE "" CACHE FILEPATH "A .env of your own to package instead of the production or demo one")
# Build folders configured before there was a production .env cached the
# demo's file here as the default; that was no choice of the user's.
if(PEXAL_ENV_FILE STREQUAL "${CMAKE_SOURCE_DIR}/app/assets/.env")
  set_property(CACHE PEXAL_ENV_FILE PROPERTY VALUE "")
endif()
set(PEXAL_APP_ID "ir.pexal.desktop" CACHE STRING "Reverse-domain application identifier; also the host-channel prefix")
# The version users see (about dialog, package, AppStream release) is the
# project's, set in project() at the top of CMakeLists.txt and nowhere else. It
# once was a cache variable, which kept an old number in build folders
# configured before the project's version moved: a release made from such a
# folder would have carried the wrong version.
if(DEFINED CACHE{PEXAL_APP_VERSION})
  if(NOT "$CACHE{PEXAL_APP_VERSION}" STREQUAL "${PROJECT_VERSION}")
    message(WARNING "PEXAL_APP_VERSION=$CACHE{PEXAL_APP_VERSION} is ignored: the version is the project's "
      "(${PROJECT_VERSION}), set in project() in CMakeLists.txt")
  endif()
  unset(PEXAL_APP_VERSION CACHE)
endif()
set(PEXAL_APP_VERSION "${PROJECT_VERSION}")
set(PEXAL_BUILD_NUMBER "1" CACHE STRING "Build number")
set(PEXAL_WEBSITE_URL "https://pexal.ir" CACHE STRING "Product website")
set(PEXAL_WEBSITE_LABEL "pexal.ir" CACHE STRING "Label of the product website link")
set(PEXAL_OAUTH_CLIENT_ID "" CACHE STRING "OAuth client identifier for native sign-in")
set(PEXAL_OAUTH_AUTH_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth" CACHE STRING "OAuth authorisation endpoint")
set(PEXAL_OAUTH_TOKEN_ENDPOINT "https://oauth2.googleapis.com/token" CACHE STRING "OAuth token endpoint")
set(PEXAL_OAUTH_REVOCATION_ENDPOINT "https://oauth2.googleapis.com/revoke" CACHE STRING "OAuth token revocation endpoint")
set(PEXAL_OAUTH_ISSUER "https://accounts.google.com" CACHE STRING "Issuer the ID tokens must name")
set(PEXAL_OAUTH_CLIENT_SECRET "" CACHE STRING "Secret of a desktop OAuth client where the provider asks for one (not confidential for native apps)")
set(PEXAL_SIGNIN_ACCOUNT_HOST "accounts.google.com" CACHE STRING "Sign-in host recognised by the navigation policy")
set(PEXAL_SIGNIN_OAUTH_API_HOST "oauth2.googleapis.com" CACHE STRING "OAuth API host recognised by the navigation policy")
set(PEXAL_SIGNIN_YOUTUBE_HOST "accounts.youtube.com" CACHE STRING "YouTube account host recognised by the navigation policy")
set(PEXAL_PUSH_API_KEY "" CACHE STRING "Push service API key")
set(PEXAL_PUSH_APP_ID "" CACHE STRING "Push service application id")
set(PEXAL_PUSH_SENDER_ID "" CACHE STRING "Push service sender id")
set(PEXAL_PUSH_PROJECT_ID "" CACHE STRING "Push service project id")
set(PEXAL_PUSH_STORAGE_BUCKET "" CACHE STRING "Push service storage bucket")
set(PEXAL_PUSH_CHECKIN_URL "https://android.clients.google.com/checkin" CACHE STRING "Push service device check-in endpoint")
set(PEXAL_PUSH_INSTALLATIONS_URL "https://firebaseinstallations.googleapis.com" CACHE STRING "Push installations service root address")
set(PEXAL_PUSH_ANDROID_PACKAGE "" CACHE STRING "Android package name the push API key is restricted to, if it is")
set(PEXAL_PUSH_ANDROID_CERT "" CACHE STRING "SHA-1 (hex) of that package's signing certificate, if the key is restricted")
set(PEXAL_PUSH_REGISTRATION_URL "https://android.clients.google.com/c2dm/register3" CACHE STRING "Push service registration and topic endpoint")
set(PEXAL_PUSH_CONNECTION_HOST "mtalk.google.com" CACHE STRING "Push service persistent connection host")
set(PEXAL_PUSH_CONNECTION_PORT "5228" CACHE STRING "Push service persistent connection port")
set(PEXAL_PUSH_CA_FILE "" CACHE FILEPATH "PEM file of the only authorities the push connection trusts (test and demo builds); empty trusts the system's")
set(PEXAL_DEMO_PORT "8917" CACHE STRING "Loopback port of the bundled demo web application")
set(PEXAL_DEMO_PUSH_PORT "8918" CACHE STRING "Loopback port of the demo's push service stand-in (TLS)")
set(PEXAL_TEST_PORT "47391" CACHE STRING "Loopback port the system tests serve their pages on")

# The demo (scripts/run) signs in against the demo server's own identity
# provider on loopback, so the whole native sign-in runs without the internet.
if(PEXAL_DEMO)
  set(PEXAL_OAUTH_CLIENT_ID "pexal-demo-client")
  set(PEXAL_OAUTH_CLIENT_SECRET "")
  set(PEXAL_OAUTH_AUTH_ENDPOINT "http://127.0.0.1:${PEXAL_DEMO_PORT}/oauth/authorize")
  set(PEXAL_OAUTH_TOKEN_ENDPOINT "http://127.0.0.1:${PEXAL_DEMO_PORT}/oauth/token")
  set(PEXAL_OAUTH_REVOCATION_ENDPOINT "http://127.0.0.1:${PEXAL_DEMO_PORT}/oauth/revoke")
  set(PEXAL_OAUTH_ISSUER "http://127.0.0.1:${PEXAL_DEMO_PORT}")
endif()

# The demo receives push messages from the demo server's stand-in of the push
# service on loopback; its TLS authority exists only in the build folder.
set(PEXAL_DEMO_PUSH_DIR "${CMAKE_BINARY_DIR}/demo-push")
if(PEXAL_DEMO)
  set(PEXAL_PUSH_SENDER_ID "4242")
  set(PEXAL_PUSH_APP_ID "1:4242:android:pexal-demo")
  set(PEXAL_PUSH_PROJECT_ID "pexal-demo")
  set(PEXAL_PUSH_API_KEY "pexal-demo-key")
  set(PEXAL_PUSH_INSTALLATIONS_URL "http://127.0.0.1:${PEXAL_DEMO_PORT}")
  set(PEXAL_PUSH_CHECKIN_URL "http://127.0.0.1:${PEXAL_DEMO_PORT}/checkin")
  set(PEXAL_PUSH_REGISTRATION_URL "http://127.0.0.1:${PEXAL_DEMO_PORT}/c2dm/register3")
  set(PEXAL_PUSH_CONNECTION_HOST "127.0.0.1")
  set(PEXAL_PUSH_CONNECTION_PORT "${PEXAL_DEMO_PUSH_PORT}")
  set(PEXAL_PUSH_CA_FILE "${PEXAL_DEMO_PUSH_DIR}/push-ca.pem")
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  set(PEXAL_DEVELOPMENT_BUILD 0)
else()
  set(PEXAL_DEVELOPMENT_BUILD 1)
endif()

# The packaged .env, chosen once for the build folder, the installation and
# the Debian package alike: a file given as PEXAL_ENV_FILE, else the demo's
# with PEXAL_DEMO, else the production one written from PEXAL_APP_URL. The
# tests make App variants of their own (the demo's .env is PEXAL_DEMO_ENV_FILE).
if(NOT PEXAL_APP_URL MATCHES "^https?://[^/?#]")
  message(FATAL_ERROR "PEXAL_APP_URL must be an http or https address, not \"${PEXAL_APP_URL}\"")
endif()
configure_file(${CMAKE_SOURCE_DIR}/app/assets/production.env.in ${CMAKE_BINARY_DIR}/generated/env/production.env @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/app/assets/demo.env.in ${CMAKE_BINARY_DIR}/generated/env/demo.env @ONLY)
set(PEXAL_DEMO_ENV_FILE ${CMAKE_BINARY_DIR}/generated/env/demo.env)
if(PEXAL_ENV_FILE)
  set(PEXAL_PACKAGED_ENV_FILE ${PEXAL_ENV_FILE})
elseif(PEXAL_DEMO)
  set(PEXAL_PACKAGED_ENV_FILE ${PEXAL_DEMO_ENV_FILE})
  if(NOT PEXAL_DEVELOPMENT_BUILD)
    message(WARNING "PEXAL_DEMO=ON: this ${CMAKE_BUILD_TYPE} build installs and packages the demo's loopback address")
  endif()
else()
  set(PEXAL_PACKAGED_ENV_FILE ${CMAKE_BINARY_DIR}/generated/env/production.env)
  string(TOLOWER "${PEXAL_APP_URL}" app_url)
  if(NOT PEXAL_DEVELOPMENT_BUILD AND app_url MATCHES "^https?://(localhost|127\\.[0-9.]+|\\[::1\\]|0\\.0\\.0\\.0)([:/?#]|$)")
    message(FATAL_ERROR "PEXAL_APP_URL is a loopback address (${PEXAL_APP_URL}): this ${CMAKE_BUILD_TYPE} build would "
      "install and package a Pexal that opens a server on the user's own machine. Give the web application's "
      "address (-DPEXAL_APP_URL=https://...), or choose on purpose: -DPEXAL_DEMO=ON for the bundled demo, "
      "-DPEXAL_ENV_FILE=<file> for a .env of your own.")
  endif()
endif()
message(STATUS "Packaged .env: ${PEXAL_PACKAGED_ENV_FILE}")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/pexal/build_config.h @ONLY)
