# Where each applet's link goes, as a Unix system lays out its tools.
set(PX_LINKS_root   linuxrc)
set(PX_LINKS_bin    ash cat chmod cp date echo false grep kill ln login ls mkdir
                    mknod mount mv ping ps rm sh sleep sync tar true umount)
set(PX_LINKS_sbin   arp fdisk halt ifconfig init insmod klogd lsmod modprobe
                    poweroff reboot rmmod route syslogd vconfig vnetconfig)
# "[" and "[[" are spelled out below: a bracket in a CMake list stops it
# splitting.
set(PX_LINKS_usrbin lbracket lbracket2 env expr fuser killall logger mkfifo nohup renice seq
                    test tftp time top traceroute tty)
set(PX_LINKS_usrsbin inetd start-stop-daemon telnetd)

install(TARGETS plexora RUNTIME DESTINATION bin)
foreach(place root bin sbin usrbin usrsbin)
  if(place STREQUAL "root")
    set(dir "")
    set(target "bin/plexora")
  elseif(place STREQUAL "bin")
    set(dir "bin")
    set(target "plexora")
  elseif(place STREQUAL "sbin")
    set(dir "sbin")
    set(target "../bin/plexora")
  elseif(place STREQUAL "usrbin")
    set(dir "usr/bin")
    set(target "../../bin/plexora")
  else()
    set(dir "usr/sbin")
    set(target "../../bin/plexora")
  endif()
  foreach(name ${PX_LINKS_${place}})
    if(name STREQUAL "lbracket")
      set(name "[")
    elseif(name STREQUAL "lbracket2")
      set(name "[[")
    endif()
    install(CODE "
      set(d \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
      file(MAKE_DIRECTORY \"\${d}\")
      file(CREATE_LINK \"${target}\" \"\${d}/${name}\" SYMBOLIC)
    ")
  endforeach()
endforeach()
