# korvel_write_if_changed(<path> <text>): writes the file only when its text
# differs, so that a build step that re-runs does not rebuild what uses it.
function(korvel_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
