# Builds the page in ui/: installs its packages when they are missing or older
# than the lock file, then runs the page's own build script.
foreach(var UI_DIR NPM STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildPage.cmake needs -D${var}=...")
  endif()
endforeach()

set(_installed "${UI_DIR}/node_modules/.package-lock.json")
if(IS_SYMLINK "${UI_DIR}/node_modules")
  # A checkout sharing another's install (a link to its node_modules): npm ci
  # would empty the shared folder under every checkout using it, and a fresh
  # checkout's lock file is always newer than that install. Its owner updates it.
  if(NOT EXISTS "${_installed}")
    message(FATAL_ERROR "${UI_DIR}/node_modules links to an install without packages: run npm ci where it lives")
  endif()
elseif(NOT EXISTS "${_installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${_installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (status ${rc})")
  endif()
endif()

execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${UI_DIR} (status ${rc})")
endif()
file(TOUCH "${STAMP}")
