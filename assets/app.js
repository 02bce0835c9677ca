"use strict";
// Console script; the full console replaces this page body.
document.documentElement.classList.add("ready");
