function(zorvane_warnings target)
  # g++ 12 takes Asio's recycled coroutine frames (aligned_alloc, released by
  # the frame's own operator delete) for a mismatched allocation wherever a
  # coroutine is written, in every build: the warning is off for the whole tree.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-mismatched-new-delete)
  if(ZORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZORVANE_SANITIZE)
    # g++ 12 at -O1 with the sanitizers reports this one falsely inside the
    # coroutine machinery of asio (moves out of coroutine results); the release
    # build keeps it.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

if(ZORVANE_SANITIZE)
  # Every report of the undefined-behaviour checks ends the program, but the
  # check of an object's type can go on: it reads the object through a pipe,
  # and a program with no descriptor left (the agent at its open-file limit)
  # gets a false report from it. UBSAN_OPTIONS=halt_on_error=1, which the
  # tests run with, still ends the program at that report; a test that runs
  # out of descriptors on purpose says halt_on_error=0 instead.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()
