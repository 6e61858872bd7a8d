#!/usr/bin/env bash
# The Windows window, ulvexocr-demo.exe, under Wine on a virtual X server,
# driven as a user drives it (xdotool) and read from another process
# (window_probe.exe, by WM_GETTEXT): its layout at 96 dpi and its captions,
# its program's icon, version record and manifest; a file chosen in the
# open-file dialog, and a cancel that keeps the path;
# an empty path and a missing file refused with a Chinese warning and nothing
# sent; a scanned page typed into 编辑框1 and recognised by the local Linux
# service after a click on 开始识别, its lines read back from 编辑框2; the
# same page pasted with Ctrl+V as a copied file and as a copied image; closing
# ends the program with status 0; 截图识别: started with --capture, the whole
# screen frozen in the overlay while the window stays hidden, the page (shown
# by the probe in a window of its own, half under the demo window) selected
# with the mouse, recognised into 编辑框2 and put on the clipboard, with
# 已复制到剪贴板 in the hint; Ctrl+Alt+A opens the overlay and Esc during a
# drag, or a right click, cancels it with 编辑框2 as it was; the hotkey held
# by another program shown in the hint; a bad argument refused in a Chinese
# message box with the usage, status 2; with a service that never answers,
# Esc cancels and closing ends the program at once; at 144 dpi every
# rectangle scaled by 1.5, and the capture's overlay still the whole screen
# in real pixels.
# Usage: scripts/window_test_wine.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR] [PICTURE]
# (defaults build-windows and build: ulvexocr-demo.exe and window_probe.exe in
# the first's bin/, ulvexocr-service in the second's). PICTURE, if given,
# receives a screenshot of the window with the page's lines in it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

absolute() { [[ $1 = /* ]] && echo "$1" || echo "$PWD/$1"; }

fail() {
  echo "Windows window test: $*" >&2
  for log in "$work"/*.log; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Waits up to $2 seconds for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# ---- On the X server (this script again, under xvfb-run) ----
if [[ ${1:-} == --on-display ]]; then
  work=$2
  probe() { timeout 90 "$wine" "$WINDOWS_BIN/window_probe.exe" "$@"; }
  posts() { grep -c ' POST /inotes/api/hackathonocr ' "$work/service.log" 2>/dev/null || true; }

  # Starts the program with $1 as its service, and the further arguments.
  start_program() {
    ULVEXOCR_SERVICE_URL=$1 "$wine" "$WINDOWS_BIN/ulvexocr-demo.exe" "${@:2}" >> "$work/demo.log" 2>&1 &
    demo=$!
  }
  # Ends the program through its window; it must end at once, with status 0.
  close_program() {
    probe close > /dev/null || fail "the window did not take WM_CLOSE"
    # A watchdog ends it after 15 s (status 143) should it hang.
    ( trap 'kill $sleeper; exit 0' TERM; sleep 15 & sleeper=$!; wait $sleeper; kill "$demo" ) 2>/dev/null &
    local watchdog=$! status=0
    wait "$demo" || status=$?
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    [[ $status == 0 ]] || fail "the program ended with status $status after its window closed"
  }
  # Compares the window's layout, as the probe reads it, with $1.
  check_layout() {
    layout=$(probe layout 60) || fail "no window: $layout"
    local got
    got=$(sed -e 's/ frame [0-9,x ]*title / title /' -e 's/ centre [0-9,]* / /' <<< "$layout")
    [[ $got == "$1" ]] || fail "layout:"$'\n'"$got"$'\n'"expected:"$'\n'"$1"
  }
  # Screen centres, for the pointer.
  centre() { sed -n "s/^$1 .* centre \([0-9]*\),\([0-9]*\) .*/\1 \2/p" <<< "$layout"; }

  start_program "$SERVICE_URL"
  check_layout "window 392x384 title UlvexOCR模块 Demo
编辑框1 Edit 2,3 208x24 text 
按钮1 Button 212,3 88x24 text 打开图片
按钮2 Button 303,3 88x24 text 开始识别
编辑框2 Edit 0,32 392x328 text 
透明标签1 Static 0,360 392x24 text 识别时间的长短视文字数量等限制！"
  # The program's icon (one 256 × 256 entry), version record and manifest.
  resources=$(probe resources 10) || fail "resources: $resources"
  [[ $resources == "icon 256x256 32 bits
version 1.0.0.0 UlvexOCR Demo (Chinese, PRC)
manifest" ]] || fail "resources:"$'\n'"$resources"
  path_box=$(centre 编辑框1)
  start_button=$(centre 按钮2)
  frame=$(sed -n 's/^window .* frame \([0-9]*\),\([0-9]*\) \([0-9]*\)x\([0-9]*\) .*/\3x\4+\1+\2/p' <<< "$layout")

  path_text() { probe layout 10 | sed -n 's/^编辑框1 .* text //p'; }

  # 打开图片: the file chosen in the open-file dialog goes into 编辑框1; a
  # cancel leaves it as it was.
  open_button=$(centre 按钮1)
  dialogs=("C:\\scans\\phototest.tif|Return" "|Escape")
  for dialog in "${dialogs[@]}"; do
    xdotool mousemove $open_button click 1
    probe dialog 30 > /dev/null || fail "no open-file dialog"
    [[ -z ${dialog%%|*} ]] || xdotool type --delay 20 -- "${dialog%%|*}"
    xdotool key "${dialog#*|}"
    probe no-dialog 30 > /dev/null || fail "the open-file dialog stays after ${dialog#*|}"
    [[ $(path_text) == "$PAGE" ]] || fail "after the open-file dialog and ${dialog#*|}, 编辑框1 holds '$(path_text)'"
  done

  # Replaces 编辑框1's content with $1, typed, and clicks 开始识别.
  start() {
    xdotool mousemove $path_box click 1
    xdotool key --clearmodifiers Home shift+End BackSpace
    [[ -z $1 ]] || xdotool type --delay 20 -- "$1"
    xdotool mousemove $start_button click 1
  }

  # Refused, with the warning's start, and nothing sent.
  refusals=("|没有图片路径：" 'Z:\no\such\page.tif|无法读取图片文件“Z:\no\such\page.tif”')
  for refusal in "${refusals[@]}"; do
    start "${refusal%%|*}"
    status=0
    answer=$(probe result 30) || status=$?
    [[ $status == 1 && $answer == "warning: ${refusal#*|}"* ]] ||
      fail "path '${refusal%%|*}': status $status, $answer"
    probe dismiss > /dev/null || fail "the warning for '${refusal%%|*}' could not be closed"
    wait_for "[[ \$(probe result 1) != warning:* ]]" 10 || fail "the warning for '${refusal%%|*}' stays"
  done
  [[ $(posts) == 0 ]] || fail "a refused path sent a request"

  start "$PAGE"
  answer=$(probe result 120) || fail "the page: $answer"
  grep -q "The quick brown dog jumped over the" <<< "$answer" || fail "the page's lines are missing: $answer"
  [[ $(posts) == 1 ]] || fail "$(posts) requests for one page"
  echo "$answer" > "$work/result.txt"
  if [[ -n $PICTURE ]]; then
    # Pointer away from the buttons, and a moment for the caret to settle.
    xdotool mousemove 0 0
    sleep 0.5
    import -window root -crop "$frame" +repage "$PICTURE" || fail "no screenshot"
  fi


  # Ctrl+V in 编辑框2: the file that a file manager copied, then the image
  # that a screenshot tool copied, which the window saves as a PNG file first.
  result_box=$(centre 编辑框2)
  # What 编辑框1 then ends with.
  pastes=("copy-file|$PAGE" 'copy-image|\pasted-1.png')
  for paste in "${pastes[@]}"; do
    copy=${paste%%|*}
    probe "$copy" "$PAGE" > /dev/null || fail "$copy: the clipboard was not filled"
    probe clear > /dev/null
    xdotool mousemove $result_box click 1
    xdotool key ctrl+v
    answer=$(probe result 120) || fail "$copy, pasted: $answer"
    grep -q "The quick brown dog jumped over the" <<< "$answer" || fail "$copy, pasted: no page lines: $answer"
    path=$(path_text)
    [[ $path == *"${paste#*|}" ]] || fail "$copy, pasted: 编辑框1 holds '$path'"
  done
  [[ $(posts) == 3 ]] || fail "$(posts) requests for one page typed and two pasted"

  close_program

  # 截图识别. The page in a borderless window of its own at 150,230, half
  # under where the demo window is: the window must be off the screen before
  # the screen is frozen for the page to read whole.
  "$wine" "$WINDOWS_BIN/window_probe.exe" show-page "$PAGE" 150 230 500 > "$work/page.out" 2> "$work/page.log" &
  page=$!
  wait_for "grep -qs shown '$work/page.out'" 60 || fail "the page window did not show"
  hint_text() { probe layout 10 | sed -n 's/^透明标签1 .* text //p'; }

  start_program "$SERVICE_URL" --capture
  overlay=$(probe overlay 60) || fail "--capture: $overlay"
  [[ $overlay == "overlay 0,0 800x720" ]] || fail "--capture: not the whole screen: $overlay"
  if shown=$(probe layout 1); then fail "--capture: the window shows during the capture: $shown"; fi
  # Selects the page, dragged from inside its top left corner to its bottom
  # right one in steps, as a hand drags; checks the lines in 编辑框2 and on
  # the clipboard, the PNG file's name and the hint. The page's first line
  # lies where the demo window stands when shown.
  select_page() {
    xdotool mousemove 152 232 mousedown 1 sleep 0.2 mousemove 400 400 sleep 0.2 mousemove 600 600 sleep 0.2 \
      mousemove 788 708 sleep 0.2 mouseup 1
    probe no-overlay 30 > /dev/null || fail "$1: the overlay stays after the selection"
    answer=$(probe result 120) || fail "$1: $answer"
    for line in "This is a lot of 12 point text to test the" "The quick brown dog jumped over the"; do
      grep -q "$line" <<< "$answer" || fail "$1: '$line' is missing: $answer"
    done
    [[ $(path_text) == *"\\$2" ]] || fail "$1: 编辑框1 holds '$(path_text)'"
    clipboard=$(probe clipboard) || fail "$1: $clipboard"
    [[ $clipboard == "$answer" ]] || fail "$1: the clipboard holds: $clipboard"
    [[ $(hint_text) == 已复制到剪贴板 ]] || fail "$1: the hint says '$(hint_text)'"
  }
  select_page --capture capture-1.png
  [[ $(posts) == 4 ]] || fail "$(posts) requests after a capture"

  # Ctrl+Alt+A with the window shown over the page, and the clipboard holding
  # a file: the window hides before the screen is frozen, the lines replace the file.
  probe copy-file "$PAGE" > /dev/null || fail "the clipboard was not filled"
  probe clear > /dev/null
  xdotool mousemove $result_box click 1
  xdotool key ctrl+alt+a
  probe overlay 30 > /dev/null || fail "Ctrl+Alt+A: no overlay"
  select_page Ctrl+Alt+A capture-2.png
  [[ $(posts) == 5 ]] || fail "$(posts) requests after two captures"

  # Ctrl+Alt+A, then a cancel: Esc in the middle of a drag, a right click.
  cancels=("mousedown 1 mousemove 500 500 key Escape mouseup 1" "click 3")
  for cancel in "${cancels[@]}"; do
    xdotool mousemove 400 300
    xdotool key ctrl+alt+a
    probe overlay 30 > /dev/null || fail "Ctrl+Alt+A: no overlay"
    xdotool $cancel
    probe no-overlay 30 > /dev/null || fail "$cancel: the overlay stays"
    after=$(probe idle 30) || fail "$cancel: the window did not come back: $after"
    [[ $after == "$answer" ]] || fail "$cancel: 编辑框2 changed to: $after"
  done
  [[ $(posts) == 5 ]] || fail "a cancelled capture sent a request"
  close_program
  kill "$page" 2>/dev/null || true

  # The hotkey held by another program: said in the hint, the window works.
  "$wine" "$WINDOWS_BIN/window_probe.exe" hold-hotkey 300 > "$work/hold.out" 2> "$work/hold.log" &
  holder=$!
  wait_for "grep -qs held '$work/hold.out'" 60 || fail "the probe could not hold the hotkey: $(cat "$work/hold.out")"
  start_program "$SERVICE_URL"
  probe layout 60 > /dev/null || fail "no window while another program holds the hotkey"
  [[ $(hint_text) == "快捷键 Ctrl+Alt+A 已被其他程序占用" ]] || fail "hotkey held: the hint says '$(hint_text)'"
  close_program
  kill "$holder" 2>/dev/null || true

  # A bad argument: the usage in a message box, status 2, no window.
  "$wine" "$WINDOWS_BIN/ulvexocr-demo.exe" --captur >> "$work/demo.log" 2>&1 &
  demo=$!
  box=$(probe box 60) || fail "--captur: $box"
  [[ $box == "命令行参数有误：unknown argument '--captur'"*"用法：ulvexocr-demo [--capture]"* ]] ||
    fail "--captur: the box says: $box"
  status=0
  wait "$demo" || status=$?
  [[ $status == 2 ]] || fail "--captur: status $status"

  # A service that takes the request and never answers: Esc ends the
  # recognition long before the 60 s stall limit, with no warning and
  # nothing in 编辑框2; closing the window during one ends the program.
  start_program "$SILENT_URL"
  probe layout 60 > /dev/null || fail "no window with the silent service"
  start "$PAGE"
  probe busy 30 > /dev/null || fail "no recognition started with the silent service"
  xdotool key Escape
  answer=$(probe idle 10) || fail "Esc did not end the recognition: $answer"
  [[ -z $answer ]] || fail "a cancelled recognition showed: $answer"
  xdotool mousemove $start_button click 1
  probe busy 30 > /dev/null || fail "no second recognition started with the silent service"
  close_program

  # As a user has it: the programs from the unpacked zip, no setting, nothing
  # at the built-in address. The engine reads in the program: a typed path,
  # then a capture of the page shown in a window of its own.
  env -u ULVEXOCR_SERVICE_URL "$wine" "$UNPACKED_BIN/ulvexocr-demo.exe" >> "$work/demo.log" 2>&1 &
  demo=$!
  probe layout 60 > /dev/null || fail "no window from the unpacked zip"
  start "$PAGE"
  answer=$(probe result 180) || fail "unpacked, no service, typed path: $answer"
  grep -q "The quick brown dog jumped over the" <<< "$answer" || fail "unpacked, no service: no page lines: $answer"
  "$wine" "$WINDOWS_BIN/window_probe.exe" show-page "$PAGE" 150 230 500 > "$work/page2.out" 2> "$work/page2.log" &
  page=$!
  wait_for "grep -qs shown '$work/page2.out'" 60 || fail "the page window did not show again"
  xdotool mousemove $result_box click 1
  xdotool key ctrl+alt+a
  probe overlay 30 > /dev/null || fail "unpacked, no service: Ctrl+Alt+A gave no overlay"
  xdotool mousemove 152 232 mousedown 1 sleep 0.2 mousemove 400 400 sleep 0.2 mousemove 600 600 sleep 0.2 \
    mousemove 788 708 sleep 0.2 mouseup 1
  probe no-overlay 30 > /dev/null || fail "unpacked, no service: the overlay stays after the selection"
  answer=$(probe result 180) || fail "unpacked, no service, capture: $answer"
  for line in "This is a lot of 12 point text to test the" "The quick brown dog jumped over the"; do
    grep -q "$line" <<< "$answer" || fail "unpacked, no service, capture: '$line' is missing: $answer"
  done
  close_program
  kill "$page" 2>/dev/null || true
  [[ $(posts) == 5 ]] || fail "the unpacked programs sent a request to the test's service"

  # At 144 dpi (150 %) every rectangle grows by half, rounded as MulDiv rounds.
  timeout 20 "$wineserver" -k || true
  timeout 60 "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f > /dev/null ||
    fail "the DPI could not be set"
  start_program "$SERVICE_URL"
  check_layout "window 588x576 title UlvexOCR模块 Demo
编辑框1 Edit 3,5 312x36 text 
按钮1 Button 318,5 132x36 text 打开图片
按钮2 Button 455,5 132x36 text 开始识别
编辑框2 Edit 0,48 588x492 text 
透明标签1 Static 0,540 588x36 text 识别时间的长短视文字数量等限制！"
  # The capture at 150 % still covers the whole screen in its real pixels.
  xdotool key ctrl+alt+a
  overlay=$(probe overlay 30) || fail "144 dpi: $overlay"
  [[ $overlay == "overlay 0,0 800x720" ]] || fail "144 dpi: not the whole screen: $overlay"
  xdotool key Escape
  probe no-overlay 30 > /dev/null || fail "144 dpi: the overlay stays after Esc"
  close_program
  exit 0
fi

# ---- Set-up ----
WINDOWS_BIN=$(absolute "${1:-build-windows}")/bin
linux_bin=$(absolute "${2:-build}")/bin
PICTURE=${3:+$(absolute "$3")}
for program in "$WINDOWS_BIN/ulvexocr-demo.exe" "$WINDOWS_BIN/window_probe.exe" "$linux_bin/ulvexocr-service"; do
  [[ -x $program || -f $program ]] || { echo "Windows window test: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-wine-window.XXXXXX")
service=
silent=
# A throw-away Wine configuration, without the Mono and Gecko installers
# (no network here); its wineserver ends with the cleanup.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  [[ -n $service ]] && kill "$service" 2>/dev/null
  [[ -n $silent ]] && kill "$silent" 2>/dev/null
  timeout 20 "$wineserver" -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

timeout 180 "$wine" wineboot -i > "$work/wineboot.log" 2>&1 || fail "wineboot failed"
# Debian's Wine does not look in its own font folder: Marlett, which draws
# the title bar's buttons, goes where Windows keeps fonts.
ln -s /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# One virtual desktop, so that Wine draws the window's frame and title with
# no window manager, and the probe sees the same desktop as the program.
# The dialog faces, Chinese-less Tahoma among them, are a Chinese face, as
# Microsoft YaHei UI is on a Chinese Windows.
cat > "$work/setup.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="800x720"

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"Tahoma"="Noto Sans CJK SC"
"MS Shell Dlg"="Noto Sans CJK SC"
"MS Shell Dlg 2"="Noto Sans CJK SC"
REG
timeout 60 "$wine" regedit /S "$work/setup.reg" > "$work/regedit.log" 2>&1 || fail "regedit failed"
timeout 60 "$wineserver" -w || true

"$linux_bin/ulvexocr-service" --listen 127.0.0.1:0 --engine tesseract --languages eng --engines 1 \
  > "$work/service.out" 2> "$work/service.log" &
service=$!
wait_for "[[ -s $work/service.out ]]" 60 || fail "the service did not start"
url=$(head -n 1 "$work/service.out")
[[ $url =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "the service printed no address"

# A server that takes connections and never answers.
perl -MIO::Socket::INET -e '
  my $server = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 16, ReuseAddr => 1)
    or die "listen: $!\n";
  $| = 1;
  print "http://127.0.0.1:", $server->sockport, "\n";
  my @held;
  while (my $client = $server->accept) { push @held, $client }' > "$work/silent.out" 2> "$work/silent.log" &
silent=$!
wait_for "[[ -s $work/silent.out ]]" 30 || fail "the silent server did not start"

# The zip unpacked, as a user unpacks it.
zip=$(ls "$WINDOWS_BIN"/../ulvexocr-windows-*.zip 2>/dev/null | head -n1)
[[ -n $zip ]] || fail "no zip beside $WINDOWS_BIN"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "the zip could not be unpacked"
UNPACKED_BIN=$(dirname "$(find "$work/unpacked" -name ulvexocr-demo.exe | head -n1)")

# The page where a Windows user keeps it. (Typing Chinese with xdotool is
# not reliable under Wine: the folder's name is plain.)
mkdir "$WINEPREFIX/drive_c/scans"
cp tests/data/phototest.tif "$WINEPREFIX/drive_c/scans/"
page='C:\scans\phototest.tif'
export WINDOWS_BIN UNPACKED_BIN PICTURE PAGE=$page SERVICE_URL=$url SILENT_URL=$(head -n 1 "$work/silent.out")
timeout 600 xvfb-run -a -s "-screen 0 800x720x24" "$0" --on-display "$work"
echo "Windows window test: passed; 编辑框2 showed:"
cat "$work/result.txt"
