#!/usr/bin/env python3
"""Makes the walk benchmark's inputs, the same every time:

  OUT/tree/          about 1,000,000 entries in about 60,000 directories, depth up to 12, some
                     directories of 10,000+ entries, names with upper case, spaces, Chinese and
                     other non-ASCII text, and bytes that are not UTF-8; a few hidden
                     directories, a /tmp-like "tmp" under the root and symbolic links
  OUT/bl-10.json     blacklists in the OA server's JSON form, of 10, 1,000 and 10,000 rows of 3
  OUT/bl-1000.json   patterns each; the first 10 rows are the same in all three and match files
  OUT/bl-10000.json  planted in the tree, the others match nothing

usage: make_tree.py OUT [--scale F]   (F scales the counts; 1 is the full size)
       make_tree.py OUT --blacklists-only
"""
import json
import os
import random
import sys

SEED = 20261230
MAX_DEPTH = 12

WORDS = ["bin", "lib", "share", "include", "src", "doc", "data", "cache", "config", "local",
         "node_modules", "python3", "site-packages", "icons", "locale", "man", "fonts",
         "Program Files", "AppData", "Roaming", "Tencent", "Downloads", "build", "test",
         "vendor", "assets", "images", "x86_64", "release", "debug", "plugins", "themes"]
EXTS = [".so", ".h", ".c", ".py", ".txt", ".png", ".json", ".xml", ".html", ".js", ".gz",
        ".EXE", ".dll", ".conf", ".md", ""]
NON_ASCII = ["微信", "钉钉", "文档", "下载", "Äpfel", "Œuvre", "ΣΊΣΥΦΟΣ", "Привет", "日本語",
             "çava", "naïve"]
BAD = [b"\xff", b"\xe4\xb8", b"\xc0\xaf", b"\xed\xa0\x80", b"\x80"]

# Rows that match files planted below (name, patterns, concurrence), and the files.
REAL_ROWS = [
    ("微信", "WeChat.exe,WeChatSetup.exe,微信.lnk", "false"),
    ("QQ", "qq.exe,QQProtect.exe,/Tencent/QQ", "false"),
    ("钉钉", "DingTalk.exe,dingtalk_setup.exe,钉钉.desktop", "false"),
    ("Steam", "steam.sh,steamcmd.sh,libsteam_api.so", "true"),
    ("Thunder", "Thunder.exe,thunder,迅雷.lnk", "false"),
    ("TeamViewer", "teamviewer,TeamViewer.desktop,tv_bin", "false"),
    ("AnyDesk", "anydesk,AnyDesk.desktop,anydesk.exe", "false"),
    ("Baidu", "BaiduNetdisk.exe,baidunetdisk,百度网盘.lnk", "false"),
    ("Miner", "xmrig,xmrig.json,minerd", "true"),
    ("Bad", "\ufffd.exe,\ufffd\ufffd.dat,nothing-here", "false"),
]
PLANTED = [
    b"WeChat.exe", b"WECHATSETUP.EXE", "微信.lnk".encode(), b"qq.exe", b"QQProtect.exe",
    b"DingTalk.exe", "钉钉.desktop".encode(), b"steam.sh", b"steamcmd.sh", b"libsteam_api.so",
    b"Thunder.exe", b"teamviewer", b"anydesk", b"BaiduNetdisk.exe", b"xmrig", b"xmrig.json",
    b"minerd", b"bad\xfe.exe", b"\xff\xfe.dat",
]


def name(rng, ext=True):
    r = rng.random()
    if r < 0.03:
        base = rng.choice(NON_ASCII).encode()
    elif r < 0.04:
        base = rng.choice(WORDS).encode() + rng.choice(BAD)
    else:
        base = rng.choice(WORDS).encode()
        if rng.random() < 0.2:
            base = base.upper()
    base += b"-" + str(rng.randrange(1_000_000)).encode()
    if ext:
        base += rng.choice(EXTS).encode()
    return base


def make_tree(out, scale, rng):
    root = os.path.join(out, "tree").encode()
    os.makedirs(root, exist_ok=False)
    n_dirs = int(60_000 * scale)
    # Random recursive tree: each directory goes under a random earlier one of depth < 12.
    parents = [-1]
    depth = [0]
    names = [b""]
    for i in range(1, n_dirs):
        while True:
            p = rng.randrange(i)
            if depth[p] < MAX_DEPTH:
                break
        parents.append(p)
        depth.append(depth[p] + 1)
        r = rng.random()
        if p == 0 and r < 0.002:
            names.append(b"tmp")
        elif r < 0.01:
            names.append(b"." + name(rng, ext=False))
        else:
            names.append(name(rng, ext=False))
    fds = {}
    paths = [root]
    for i in range(1, n_dirs):
        paths.append(paths[parents[i]] + b"/" + names[i])
        try:
            os.mkdir(paths[i])
        except FileExistsError:
            pass
    entries = n_dirs - 1
    big = set(rng.sample(range(1, n_dirs), max(1, int(20 * scale))))
    for i in range(n_dirs):
        fd = os.open(paths[i], os.O_RDONLY | os.O_DIRECTORY)
        count = rng.randrange(10_000, 15_000) if i in big else int(rng.expovariate(1 / 11.5))
        for _ in range(count):
            n = name(rng)
            try:
                os.close(os.open(n, os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644, dir_fd=fd))
                entries += 1
            except FileExistsError:
                pass
        if rng.random() < 0.01:
            try:
                os.symlink(b"..", b"up-" + str(i).encode(), dir_fd=fd)
                entries += 1
            except FileExistsError:
                pass
        os.close(fd)
    # Plant the files that the real rows match, in directories spread over the tree.
    for k, f in enumerate(PLANTED):
        d = paths[rng.randrange(1, n_dirs)]
        os.close(os.open(d + b"/" + f, os.O_CREAT | os.O_WRONLY, 0o644))
        entries += 1
    os.makedirs(root + b"/Tencent/QQ/Bin", exist_ok=True)
    os.close(os.open(root + b"/Tencent/QQ/Bin/qq.exe", os.O_CREAT | os.O_WRONLY, 0o644))
    return n_dirs, entries


def blacklist(rows):
    return {"queryDiskIllegalSoftware": {"rows": [
        {"name": n, "illegalSoftwareName": p, "concurrence": c} for n, p, c in rows],
        "results": len(rows)}, "success": True}


def product_name(rng, taken):
    """A made-up product name such as "Vokarimu Player" or "Zelotan下载器", never the same twice."""
    while True:
        word = "".join(rng.choice("bcdfghjklmnprstvwxz") + rng.choice("aeiou")
                       for _ in range(rng.randrange(2, 5)))
        name = word.capitalize() + rng.choice(["", "", " Pro", " Player", "Studio", "下载器", "助手"])
        if name not in taken:
            taken.add(name)
            return name


def make_blacklists(out, rng):
    extra = []
    taken = set()
    for i in range(10_000 - len(REAL_ROWS)):
        stem = product_name(rng, taken).replace(" ", "")
        pats = [stem + ".exe", stem.lower() + "_setup.msi", "/opt/" + stem]
        extra.append((stem, ",".join(pats), "true" if i % 7 == 0 else "false"))
    for size in (10, 1000, 10_000):
        rows = (REAL_ROWS + extra)[:size]
        with open(os.path.join(out, "bl-%d.json" % size), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            json.dump(blacklist(rows), f, ensure_ascii=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    out = sys.argv[1]
    scale = float(sys.argv[3]) if len(sys.argv) >= 4 and sys.argv[2] == "--scale" else 1.0
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    make_blacklists(out, random.Random(SEED + 1))
    if sys.argv[2:3] == ["--blacklists-only"]:
        return
    dirs, entries = make_tree(out, scale, rng)
    print("made %s/tree: %d directories, %d entries" % (out, dirs, entries), file=sys.stderr)


if __name__ == "__main__":
    main()
