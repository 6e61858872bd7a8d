#!/usr/bin/env bash
# Writes the 24 generated images of bench/speed.sh's image set into OUT_DIR:
# screenshots of text in six fonts (DejaVu Sans, Serif and Mono, Noto Sans
# and Serif CJK SC, WenQuanYi Zen Hei) at 14 to 32 pixels, Chinese, English
# and mixed; menus and settings; tables; paragraphs; dark mode; a few stored
# as JPEG. With the photos and scans of tests/data they make the 30 images.
# Usage: bench/speed_images.sh RENDER_TEXT OUT_DIR
set -euo pipefail
render_text=$1
out=$2
mkdir -p "$out"
runtime=$(mktemp -d "${TMPDIR:-/tmp}/ulvexocr-render.XXXXXX")  # Qt wants its own, mode 700
trap 'rm -rf "$runtime"' EXIT
render() { QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime "$render_text" "$@"; }

menu=$'文件  编辑  视图  帮助\n设置: 识别服务的地址 http://127.0.0.1:8086\n语言 chi_sim+eng, 引擎 PP-OCR\n保存 取消 应用'
table=$'名称      数量   价格\n苹果      12     3.50\nPears     7      4.20\n香蕉      30     1.10\n合计      49     8.80'
english=$'The service reads each image once and answers\nwith its lines of text in reading order.\nEach line keeps its box, its text and its confidence,\nso a window can show where the words were found.'
chinese=$'本地识别服务把图片中的文字按阅读顺序返回。\n每一行都带有它的位置、文字和可信度，\n窗口因此可以标出找到文字的地方。\n批量识别时结果按输入的顺序写出。'
mixed=$'会议时间 2026年3月14日 14:30, Room 402\n联系人: Li Wei, li.wei@example.com\n版本 v2.4.1 已发布, 下载大小 38 MB\n请在 Settings > Network 中设置代理'
code=$'int main(int argc, char** argv) {\n  // 读取参数并启动服务\n  return RunService(argc, argv);\n}'
dialog=$'确认删除\n确定要删除选中的 3 个文件吗?\n此操作无法撤销。\n[ 删除 ]    [ 取消 ]'
list=$'1. 打开图片 (Ctrl+O)\n2. 选择识别语言: 中文, English\n3. 点击"开始识别"\n4. 复制结果或保存为文本文件'

render --pixel-size 28 "$out/small.png" $'识别文字 Recognition 2026\n本地服务 The quick brown fox'
render --pixel-size 18 --font "Noto Sans CJK SC" "$out/menu_noto_18.png" "$menu"
render --pixel-size 14 --font "WenQuanYi Zen Hei" "$out/menu_wqy_14.png" "$menu"
render --pixel-size 16 --dark --font "Noto Sans CJK SC" "$out/menu_dark_16.png" "$menu"
render --pixel-size 24 --font "Noto Sans CJK SC" "$out/table_noto_24.png" "$table"
render --pixel-size 16 --font "WenQuanYi Zen Hei Mono" "$out/table_wqy_mono_16.png" "$table"
render --pixel-size 20 --font "DejaVu Sans Mono" "$out/table_dejavu_mono_20.jpg" "$table"
render --pixel-size 22 "$out/english_dejavu_22.png" "$english"
render --pixel-size 15 --font "DejaVu Serif" "$out/english_serif_15.png" "$english"
render --pixel-size 32 --font "DejaVu Serif" "$out/english_serif_32.jpg" "$english"
render --pixel-size 18 --dark "$out/english_dark_18.png" "$english"
render --pixel-size 22 --font "Noto Sans CJK SC" "$out/chinese_noto_22.png" "$chinese"
render --pixel-size 16 --font "Noto Serif CJK SC" "$out/chinese_serif_16.png" "$chinese"
render --pixel-size 30 --font "Noto Serif CJK SC" "$out/chinese_serif_30.jpg" "$chinese"
render --pixel-size 14 --font "WenQuanYi Zen Hei" "$out/chinese_wqy_14.png" "$chinese"
render --pixel-size 20 --dark --font "WenQuanYi Zen Hei" "$out/chinese_dark_20.png" "$chinese"
render --pixel-size 18 --font "Noto Sans CJK SC" "$out/mixed_noto_18.png" "$mixed"
render --pixel-size 13 --font "Noto Sans CJK SC" "$out/mixed_noto_13.png" "$mixed"
render --pixel-size 26 --font "WenQuanYi Zen Hei" "$out/mixed_wqy_26.jpg" "$mixed"
render --pixel-size 16 --font "DejaVu Sans Mono" "$out/code_mono_16.png" "$code"
render --pixel-size 18 --dark --font "Noto Sans Mono CJK SC" "$out/code_dark_18.png" "$code"
render --pixel-size 20 --font "Noto Sans CJK SC" "$out/dialog_noto_20.png" "$dialog"
render --pixel-size 17 --font "WenQuanYi Zen Hei" "$out/list_wqy_17.png" "$list"
render --pixel-size 24 --font "Noto Serif CJK SC" "$out/list_serif_24.png" "$list"
