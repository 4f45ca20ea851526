# Builds the page in ui/: installs its packages when they are missing or older
# than the lock file, then runs the page's own build script.
foreach(var UI_DIR NPM STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildPage.cmake needs -D${var}=...")
  endif()
endforeach()

set(_installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${_installed}")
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
