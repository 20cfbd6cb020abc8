// Predictions, checked on the spot. Each answer folded under a question
// stays shut until the learner has checked a prediction against it, or
// asked to see it without predicting. Where the answer holds an output that
// ctest checks, the prediction is compared with it line by line; where it
// holds a sanitizer's report, with the kind of error its ERROR line names;
// where it is prose, the prediction stays beside it for the learner to
// judge. Predictions and verdicts are kept in this browser only.
(function () {
  "use strict";

  function twoDigits(number) {
    return (number < 10 ? "0" : "") + number;
  }

  // A prediction's lines as typed, each indented by 4 spaces, without the
  // blank lines at its end.
  function indented(text) {
    var lines = text.replace(/\r\n?/g, "\n").split("\n");
    while (lines.length && lines[lines.length - 1].trim() === "") {
      lines.pop();
    }
    return lines.map(function (line) { return "    " + line; });
  }

  // What answers.md says of the first check: right, not right, the answer
  // opened before any prediction was checked, or nothing checked.
  var FIRST_CHECKS = {right: "right", wrong: "not right", shown: "shown without predicting",
                      judged: "not checked"};

  // The lines of one question's group in answers.md, or none when nothing
  // was typed and its answer was not opened.
  function questionLines(question, record) {
    if (!record || record.state === null && record.values.every(function (value) {
      return value.trim() === "";
    })) {
      return [];
    }
    var kinds = question.kinds.concat(question.why ? ["why"] : []);
    var value = function (kind) {
      var at = kinds.indexOf(kind);
      return at >= 0 && at < record.values.length ? record.values[at] : "";
    };
    var lines = ["Question: " + question.id,
                 "First check: " + (FIRST_CHECKS[record.state] || "not checked")];
    // An answer opened before any prediction has no prediction to give.
    var predicted = record.state !== "shown";
    if (predicted && kinds.indexOf("output") >= 0) {
      lines = lines.concat(["Standard output, as predicted:", ""], indented(value("output")), [""]);
    }
    var error = kinds.indexOf("report") >= 0 ? value("report") :
      indented(value("errors")).map(function (line) { return line.trim(); }).join(" / ");
    if (predicted && (kinds.indexOf("report") >= 0 || kinds.indexOf("errors") >= 0)) {
      lines.push("Standard error, as predicted: " +
        (saysNothing(error) ? "none" : error.replace(/\s+/g, " ").trim()));
    }
    var why = value(kinds.indexOf("prose") >= 0 ? "prose" : "why");
    if (why.trim() !== "") {
      lines = lines.concat(["Why:", ""], indented(why), [""]);
    }
    return lines;
  }

  // answers.md: a heading per exercise, experiment and mistake with a
  // question answered or shown, and under it a group per such question.
  function answersText(manifest, recordOf, when) {
    var out = ["# My answers", "", "Saved from the students' edition on " +
      when.getFullYear() + "-" + twoDigits(when.getMonth() + 1) + "-" +
      twoDigits(when.getDate()) + " " + twoDigits(when.getHours()) + ":" +
      twoDigits(when.getMinutes()) + ". This file is your word, like any hand-in.", ""];
    var items = [];
    var groups = Object.create(null);
    manifest.forEach(function (page) {
      page.questions.forEach(function (question) {
        var lines = questionLines(question, recordOf(page.page, question.number));
        if (!lines.length) {
          return;
        }
        if (!groups[question.item]) {
          groups[question.item] = [];
          items.push(question.item);
        }
        groups[question.item].push(lines);
      });
    });
    items.forEach(function (item) {
      out.push("## " + item, "");
      groups[item].forEach(function (lines) {
        out = out.concat(lines);
        if (lines[lines.length - 1] !== "") {
          out.push("");
        }
      });
    });
    while (out[out.length - 1] === "") {
      out.pop();
    }
    return out.join("\n") + "\n";
  }

  // The functions that decide a verdict, given no page: for the site's
  // tests to run a table of cases in one go.
  window.swapDemoLesson = {
    linesOf: linesOf, wordsOf: wordsOf, errorKinds: errorKinds, kindMatches: kindMatches,
    kindIsRight: kindIsRight, compareLines: compareLines, spacesDiffer: spacesDiffer, saysNothing: saysNothing,
    keptRecord: keptRecord, answersText: answersText
  };

  var main = document.querySelector("main[data-page]");
  if (!main) {
    return;
  }
  var storePrefix = "swap-demo:" + main.getAttribute("data-page") + ":";
  var questions = [];

  // What is kept of a prediction: a box's text, cut to this many
  // characters, so that a page reloads at once whatever was pasted.
  var KEPT_CHARACTERS = 4000;
  var STATES = ["right", "wrong", "shown", "judged"];

  // A kept prediction as this script wrote it, or null: storage may hold
  // anything, from another version of the page or typed by hand.
  function keptRecord(value) {
    if (!value || typeof value !== "object" || Array.isArray(value) ||
        !Array.isArray(value.values)) {
      return null;
    }
    return {
      values: value.values.map(function (text) {
        return typeof text === "string" ? text.slice(0, KEPT_CHARACTERS) : "";
      }),
      state: STATES.indexOf(value.state) >= 0 ? value.state : null
    };
  }

  function load(number) {
    try {
      return keptRecord(JSON.parse(window.localStorage.getItem(storePrefix + number)));
    } catch (e) {
      return null;
    }
  }

  function save(question) {
    try {
      window.localStorage.setItem(storePrefix + question.number, JSON.stringify({
        values: question.fields.map(function (f) {
          return f.input.value.slice(0, KEPT_CHARACTERS);
        }),
        state: question.state
      }));
    } catch (e) {
      // Storage may be off; the verdict still shows until the page is left.
    }
  }

  function element(tag, attributes, text) {
    var made = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) {
      made.setAttribute(name, attributes[name]);
    });
    if (text !== undefined) {
      made.textContent = text;
    }
    return made;
  }

  // The lines of a text, ignoring spaces at their ends and blank lines at
  // the end of it all.
  function linesOf(text) {
    var lines = text.replace(/\r\n?/g, "\n").split("\n").map(function (line) {
      return line.replace(/\s+$/, "");
    });
    while (lines.length && lines[lines.length - 1] === "") {
      lines.pop();
    }
    return lines;
  }

  // Words that name no kind of error: "attempting double-free" is a double
  // free, and "detected memory leaks" a memory leak.
  var NOT_A_KIND = ["a", "an", "the", "of", "on", "is", "was", "which", "detected", "attempting"];

  // The words of a kind of error, as a comparison sees them: lower case,
  // without a plural's s, and without the words that name no kind.
  function wordsOf(text) {
    return (text.toLowerCase().match(/[a-z0-9]+/g) || []).filter(function (word) {
      return NOT_A_KIND.indexOf(word) < 0;
    }).map(function (word) {
      return word.length > 3 ? word.replace(/s$/, "") : word;
    });
  }

  // The kind of error a report's ERROR line names, such as
  // heap-use-after-free, and the shorter name its SUMMARY line gives it,
  // such as bad-free, when the page shows one.
  function errorKinds(report) {
    var lines = report.split("\n");
    var named = function (label) {
      var line = lines.filter(function (l) { return l.indexOf(label + ": ") >= 0; })[0];
      // Cut what follows the kind: an address (" on address 0x...", ": 0x..."),
      // or the file and function of a SUMMARY ("main.cpp:20 in main").
      return line ? line.replace(new RegExp("^.*" + label + ": [A-Za-z]+Sanitizer: "), "")
        .replace(/( on( address)?)?:? 0x.*$/, "")
        .replace(/ [^ ]*[./][^ ]*( in .*)?$/, "").trim() : "";
    };
    var checker = (report.match(/ERROR: ([A-Za-z]+Sanitizer): /) || ["", ""])[1];
    return {error: named("ERROR"), summary: named("SUMMARY"), checker: checker};
  }

  // Words of a kind that say where the memory was, not what went wrong:
  // "use after free" names heap-use-after-free, and "leak" a memory leak.
  var WHERE_WORDS = ["heap", "memory"];

  // A kind is right when it has every word of the report's kind but those
  // that say where, and no word of its own: "use after free" for
  // heap-use-after-free, but not "free" for double-free, nor "memory" for
  // a memory leak.
  function kindMatches(said, kind) {
    var saidWords = wordsOf(said);
    var kindWords = wordsOf(kind);
    return saidWords.length > 0 && saidWords.every(function (word) {
      return kindWords.indexOf(word) >= 0;
    }) && kindWords.every(function (word) {
      return WHERE_WORDS.indexOf(word) >= 0 || saidWords.indexOf(word) >= 0;
    });
  }

  // Whether a kind typed names the report's: as its ERROR line or its
  // SUMMARY names it, with or without the checker's name before it; for a
  // leak, the checker's name alone, LeakSanitizer, which names no other.
  function kindIsRight(said, kinds) {
    if (kinds.error === "") {
      return saysNothing(said);
    }
    var checker = said.match(/\b(leak|address)\s*sanitizer\b/i);
    var rest = said.replace(/\b(leak|address)\s*sanitizer\b:?/gi, " ");
    if (checker && wordsOf(rest).length === 0) {
      return kinds.checker === "LeakSanitizer" &&
        checker[1].toLowerCase() === "leak";
    }
    return kindMatches(rest, kinds.error) ||
      (kinds.summary !== "" && kindMatches(rest, kinds.summary));
  }

  // The lines of a prediction against the page's, one row a line: the lines
  // both have in common, in order, are matched first (a longest common
  // subsequence), so that a line left out or added is one wrong row, not
  // every line after it. Between two matches, the lines left on each side
  // are paired in order, and what is left over is a line missing or extra.
  function compareLines(said, expected) {
    var mine = linesOf(said);
    var theirs = linesOf(expected);
    var m = mine.length, n = theirs.length;
    var common = [];
    for (var i = 0; i <= m; i++) {
      common.push(new Array(n + 1).fill(0));
    }
    for (i = m - 1; i >= 0; i--) {
      for (var j = n - 1; j >= 0; j--) {
        common[i][j] = mine[i] === theirs[j] ? common[i + 1][j + 1] + 1 :
          Math.max(common[i + 1][j], common[i][j + 1]);
      }
    }
    var rows = [];
    var left = {mine: [], theirs: []};
    var flush = function () {
      for (var k = 0; k < Math.max(left.mine.length, left.theirs.length); k++) {
        rows.push({mine: k < left.mine.length ? left.mine[k] : null,
                   theirs: k < left.theirs.length ? left.theirs[k] : null, right: false});
      }
      left = {mine: [], theirs: []};
    };
    i = 0;
    j = 0;
    while (i < m || j < n) {
      if (i < m && j < n && mine[i] === theirs[j]) {
        flush();
        rows.push({mine: mine[i], theirs: theirs[j], right: true});
        i++;
        j++;
      } else if (j >= n || (i < m && common[i + 1][j] >= common[i][j + 1])) {
        left.mine.push(mine[i++]);
      } else {
        left.theirs.push(theirs[j++]);
      }
    }
    flush();
    rows.forEach(function (row, index) { row.number = index + 1; });
    return rows;
  }

  function shownLine(line) {
    return line === null ? "(no line)" : (line === "" ? "(an empty line)" : line);
  }

  // What to say of two lines that differ only in their spaces, which a
  // learner cannot see: how many each has at its start; or "" when the
  // words differ too.
  function spacesDiffer(mine, theirs) {
    if (mine === null || theirs === null ||
        mine.replace(/\s+/g, " ").trim() !== theirs.replace(/\s+/g, " ").trim()) {
      return "";
    }
    var leading = function (line) {
      var count = line.match(/^\s*/)[0].length;
      return count === 1 ? "1 space" : count + " spaces";
    };
    return leading(mine) !== leading(theirs) ?
      "Only the spaces at its start differ: yours has " + leading(mine) +
        ", the page's " + leading(theirs) + "." :
      "Only the spaces between its words differ.";
  }

  function linesVerdict(label, rows) {
    var wrong = rows.filter(function (row) { return !row.right; });
    var box = element("div", {"class": "verdict-part"});
    box.appendChild(element("p", {}, wrong.length === 0 ?
      "\u2713 Right: " + label + (rows.length ? ", every line as the page has it." :
        ": nothing, as the page has it.") :
      "\u2717 Not quite: " + label + ", " + wrong.length +
      (wrong.length === 1 ? " line of " : " lines of ") + rows.length +
      (wrong.length === 1 ? " differs" : " differ") + "; the first is line " +
      wrong[0].number + "."));
    var list = element("ol", {"class": "lines"});
    rows.forEach(function (row) {
      var item = element("li", {"class": row.right ? "right" : "wrong"});
      var sign = row.right ? "\u2713 right" : "\u2717 wrong";
      if (!row.right && row === wrong[0]) {
        item.className += " first";
        sign += ", the first";
      }
      item.appendChild(element("span", {"class": "sign"}, "Line " + row.number + ": " + sign));
      item.appendChild(element("span", {"class": "mine"}, "yours: "));
      item.lastChild.appendChild(element("code", {}, shownLine(row.mine)));
      if (!row.right) {
        item.appendChild(element("span", {"class": "theirs"}, "the page's: "));
        item.lastChild.appendChild(element("code", {}, shownLine(row.theirs)));
        var spaces = spacesDiffer(row.mine, row.theirs);
        if (spaces) {
          item.appendChild(element("span", {"class": "spaces"}, spaces));
        }
      }
      list.appendChild(item);
    });
    box.appendChild(list);
    return {box: box, right: wrong.length === 0};
  }

  // What a learner writes for "the checker reports nothing".
  var NOTHING = ["", "none", "nothing", "no error", "no report", "nothing reported", "-"];

  function saysNothing(said) {
    return NOTHING.indexOf(said.trim().toLowerCase().replace(/[.!]$/, "")) >= 0;
  }

  function kindVerdict(said, kinds) {
    var named = said.trim() ? "\u201c" + said.trim() + "\u201d" : "no kind";
    var right = kindIsRight(said, kinds);
    var box = element("div", {"class": "verdict-part " + (right ? "right" : "wrong")});
    box.appendChild(element("p", {}, (right ? "\u2713 Right: " : "\u2717 Wrong: ") +
      "you named " + named + "; " + (kinds.error === "" ? "the checker reports nothing." :
        "the report's ERROR line names " + kinds.error + ".")));
    return {box: box, right: right};
  }

  // The answer opens once the prediction is made; an answer that holds the
  // code of an exercise stays shut, unlocked, until the learner has written
  // their own and opens it. The prediction is kept as it was made.
  function unlock(question) {
    question.body.hidden = false;
    question.details.open = !question.hasCode;
    question.note.textContent = question.hasCode ?
      " (unlocked: open it once you have written and run your own)" : "";
    question.fields.forEach(function (field) { field.input.readOnly = true; });
    question.buttons.hidden = true;
  }

  // Whether nothing is typed that a check compares: a why alone is not a
  // prediction.
  function isEmpty(question) {
    return question.fields.every(function (field) {
      return field.kind === "why" || field.input.value.trim() === "";
    });
  }

  function check(question) {
    var verdict = question.verdict;
    verdict.textContent = "";
    var right = true;
    var count = function (lines) {
      return lines.length + (lines.length === 1 ? " line" : " lines");
    };
    question.fields.forEach(function (field) {
      if (field.kind === "why") {
        return;
      }
      var part = field.kind === "report" ?
        kindVerdict(field.input.value, errorKinds(field.expected)) :
        linesVerdict(field.label, compareLines(field.input.value, field.expected));
      verdict.appendChild(part.box);
      if (field.kind !== "report") {
        var mine = linesOf(field.input.value);
        var theirs = linesOf(field.expected);
        if (mine.length !== theirs.length) {
          part.box.appendChild(element("p", {"class": "count"}, "Your prediction has " +
            count(mine) + "; the page's has " + count(theirs) + "."));
        }
      }
      right = right && part.right;
    });
    question.state = right ? "right" : "wrong";
  }

  function show(question) {
    var said = question.fields.some(function (f) { return f.input.value.trim() !== ""; });
    question.state = question.prose && said ? "judged" : "shown";
    question.verdict.textContent = question.state === "judged" ?
      "Your prediction stays above the answer: judge it against the answer yourself." :
      "You opened this answer without predicting: it counts as not predicted.";
  }

  function tally() {
    var box = document.querySelector(".tally-text");
    if (!box) {
      return;
    }
    var checked = questions.filter(function (q) { return !q.prose; });
    var prose = questions.filter(function (q) { return q.prose; });
    var count = function (list, state) {
      return list.filter(function (q) { return q.state === state; }).length;
    };
    var parts = [];
    if (checked.length) {
      parts.push(count(checked, "right") + " of " + checked.length + " predicted right, " +
        count(checked, "shown") + " not predicted");
    }
    if (prose.length) {
      parts.push(count(prose, "judged") + " of " + prose.length +
        " answers in words opened, for you to judge");
    }
    box.textContent = parts.join("; ") + ".";
  }

  function fieldFor(question, kind) {
    var name = question.name;
    var block = name && question.details.querySelector(
      'pre[data-checked="' + kind + '"][data-name="' + name + '"]');
    var id = "q" + question.number + "-" + kind;
    var label = {
      output: "what it prints on standard output",
      errors: "what it prints on standard error",
      report: "the kind of error that the checker's ERROR line names, or none",
      prose: "your prediction, in your own words",
      why: "why, in your own words"
    }[kind];
    var wrapper = element("div", {"class": "field"});
    var caption = element("label", {"for": id}, label.charAt(0).toUpperCase() + label.slice(1));
    if (kind === "report") {
      caption.appendChild(element("span", {"class": "hint"},
        " (in the checker's words, such as stack-buffer-overflow)"));
    } else if (kind === "errors") {
      // Said of every such box, whatever its answer.
      caption.appendChild(element("span", {"class": "hint"},
        " (where you expect no line, leave the box empty)"));
    }
    wrapper.appendChild(caption);
    var input;
    if (kind === "report") {
      input = element("input", {id: id, type: "text", autocomplete: "off", spellcheck: "false",
                                 maxlength: "200"});
    } else {
      // Of one size for every question: a box the answer's size would
      // tell how many lines it has.
      input = element("textarea", {
        id: id, rows: "5", wrap: kind === "prose" || kind === "why" ? "soft" : "off",
        autocomplete: "off", autocapitalize: "off",
        spellcheck: "false", maxlength: String(KEPT_CHARACTERS)
      });
    }
    wrapper.appendChild(input);
    return {kind: kind, input: input, label: label, wrapper: wrapper,
            expected: block ? block.textContent : ""};
  }

  function setUp(details, number) {
    var kinds = (details.getAttribute("data-kinds") || "prose").split(" ");
    var first = details.querySelector("pre[data-checked]");
    var question = {
      number: number, details: details, prose: kinds[0] === "prose",
      hasCode: details.getAttribute("data-code") === "yes",
      name: first ? first.getAttribute("data-name") : null, state: null
    };
    var summary = details.querySelector("summary");
    question.body = element("div", {"class": "answer-body"});
    while (summary.nextSibling) {
      question.body.appendChild(summary.nextSibling);
    }
    details.appendChild(question.body);
    question.body.hidden = true;
    question.note = element("span", {"class": "locked"}, " (predict first)");
    summary.appendChild(question.note);

    var form = element("form", {"class": "prediction", "aria-label": "Your prediction, question " + number});
    form.appendChild(element("p", {"class": "prediction-title"}, "Your prediction"));
    form.appendChild(element("p", {"class": "hint"}, question.prose ?
      "Write it, then open the answer and judge it yourself." :
      "You check it once: the page keeps the prediction you check first."));
    // Where the question asks why as well, a box for the why, kept and
    // saved with the prediction but not checked.
    if (!question.prose && details.getAttribute("data-why") === "yes") {
      kinds = kinds.concat(["why"]);
    }
    question.fields = kinds.map(function (kind) { return fieldFor(question, kind); });
    question.fields.forEach(function (field) { form.appendChild(field.wrapper); });
    var buttons = element("div", {"class": "buttons"});
    if (!question.prose) {
      buttons.appendChild(element("button", {type: "submit"}, "Check my prediction"));
    }
    var showButton = element("button", {type: "button", "class": "show"},
      question.prose ? "Show the answer" : "Show the answer without predicting");
    buttons.appendChild(showButton);
    form.appendChild(buttons);
    question.buttons = buttons;
    question.verdict = element("div", {"class": "verdict", role: "status", "aria-live": "polite",
                                       tabindex: "-1"});
    form.appendChild(question.verdict);
    details.parentNode.insertBefore(form, details);

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (isEmpty(question)) {
        question.verdict.textContent = "Type your prediction first, or press \u201cShow " +
          "the answer without predicting\u201d.";
        question.fields[0].input.focus();
        return;
      }
      check(question);
      unlock(question);
      save(question);
      tally();
      // The button is gone: the focus goes on to what it found.
      question.verdict.focus();
    });
    // What is typed is kept as it is typed, checked or not, for answers.md.
    form.addEventListener("input", function () {
      if (question.state === null) {
        save(question);
      }
    });
    form.addEventListener("keydown", function (event) {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && !question.prose) {
        event.preventDefault();
        form.requestSubmit();
      }
    });
    showButton.addEventListener("click", function () {
      show(question);
      unlock(question);
      save(question);
      tally();
      question.verdict.focus();
    });
    summary.addEventListener("click", function (event) {
      if (question.body.hidden) {
        event.preventDefault();
        question.verdict.textContent = question.prose ?
          "Write your prediction, then press \u201cShow the answer\u201d." :
          "Check a prediction first, or press \u201cShow the answer without predicting\u201d.";
        question.fields[0].input.focus();
      }
    });
    details.addEventListener("toggle", function () {
      if (details.open && question.body.hidden) {
        details.open = false;
      }
    });

    var kept = load(number);
    if (kept) {
      kept.values.forEach(function (value, i) {
        if (question.fields[i]) {
          question.fields[i].input.value = value;
        }
      });
      if (kept.state === "right" || kept.state === "wrong") {
        check(question);
        unlock(question);
      } else if (kept.state === "shown" || kept.state === "judged") {
        show(question);
        unlock(question);
      }
    }
    return question;
  }

  function addTally() {
    var heading = main.querySelector("h1");
    var box = element("div", {"class": "tally"});
    box.appendChild(element("p", {"class": "tally-text", role: "status"}));
    var clear = element("button", {type: "button"}, "Clear my predictions on this page");
    clear.addEventListener("click", function () {
      if (!window.confirm("Clear every prediction and verdict on this page?")) {
        return;
      }
      questions.forEach(function (q) {
        try {
          window.localStorage.removeItem(storePrefix + q.number);
        } catch (e) {
          // Nothing was kept.
        }
      });
      window.location.reload();
    });
    box.appendChild(clear);
    heading.parentNode.insertBefore(box, heading.nextSibling);
  }

  var answers = main.querySelectorAll("details.answer");
  if (answers.length) {
    addTally();
    Array.prototype.forEach.call(answers, function (details) {
      questions.push(setUp(details, Number(details.getAttribute("data-question"))));
    });
    tally();
  }

  // Save my answers: every prediction of every page, as one answers.md in
  // the hand-in format of the teachers' page, saved as a download made in
  // this browser, so that it works from disk with no server.
  setUpSaving();

  function setUpSaving() {
    var manifest = window.swapDemoQuestions;
    var bar = document.querySelector(".save-bar");
    if (!Array.isArray(manifest) || !bar) {
      return;
    }
    var preview = document.querySelector(".answers-preview");
    var text = function () { return answersText(manifest, storedRecord, new Date()); };
    Array.prototype.forEach.call(document.querySelectorAll(".save-answers"), function (button) {
      button.parentNode.hidden = false;
      button.addEventListener("click", function () {
        var saved = text();
        download(saved, "answers.md");
        var count = saved.split("\nQuestion: ").length - 1;
        button.parentNode.querySelector(".save-status").textContent = "Saved answers.md, " +
          "with " + count + (count === 1 ? " question" : " questions") +
          ", where your downloads go.";
        if (preview) {
          preview.textContent = saved;
        }
      });
    });
    if (preview) {
      preview.textContent = text();
    }
  }

  function storedRecord(page, number) {
    try {
      return keptRecord(JSON.parse(window.localStorage.getItem(
        "swap-demo:" + page + ":" + number)));
    } catch (e) {
      return null;
    }
  }

  function download(text, name) {
    var link = element("a", {download: name});
    link.href = URL.createObjectURL(new Blob([text], {type: "text/markdown;charset=utf-8"}));
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    window.setTimeout(function () { URL.revokeObjectURL(link.href); }, 10000);
  }
}());

// The step-through: a recorded run of a program, drawn one step at a time.
// Each .stepthrough container holds its trace as JSON (see
// tools/browser/stepthrough.py); this draws, for the step shown, the code
// with the line about to run marked, the stack's frames with their
// variables, the heap's objects with their state, the output so far and
// the step in words. A pointer, `this` or a reference is an SVG arrow from
// its value to the box of the address it holds, drawn again whenever the
// boxes move. Printing shows the last step.
(function () {
  "use strict";

  var SVG = "http://www.w3.org/2000/svg";
  var made = 0;
  var views = [];

  function make(tag, className, text) {
    var node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined && text !== null) {
      node.textContent = text;
    }
    return node;
  }

  function svgNode(tag, attributes) {
    var node = document.createElementNS(SVG, tag);
    Object.keys(attributes).forEach(function (name) {
      node.setAttribute(name, attributes[name]);
    });
    return node;
  }

  // One spelling of an address, whatever its case or leading zeros.
  function addressKey(text) {
    if (typeof text !== "string" || !/^0x[0-9a-f]+$/i.test(text)) {
      return null;
    }
    var digits = text.slice(2).toLowerCase().replace(/^0+(?=.)/, "");
    return "0x" + digits;
  }

  function isNull(text) {
    return text === null || text === undefined || addressKey(text) === "0x0";
  }

  // A line of code, with its comment, if any, apart: a "//" outside quotes.
  function codeLine(text) {
    var quote = null;
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (quote) {
        if (c === "\\") {
          i++;
        } else if (c === quote) {
          quote = null;
        }
      } else if (c === "\"" || c === "'") {
        quote = c;
      } else if (c === "/" && text.charAt(i + 1) === "/") {
        return [text.slice(0, i), text.slice(i)];
      }
    }
    return [text, ""];
  }

  function View(container, trace) {
    this.container = container;
    this.trace = trace;
    this.steps = trace.steps;
    this.at = -1;
    this.id = "st" + (++made);
    // The first step with anything on the heap: before it the heap is empty
    // "yet", after it "now".
    this.firstOnHeap = this.steps.length;
    for (var i = 0; i < this.steps.length; i++) {
      if ((this.steps[i].heap || []).length) {
        this.firstOnHeap = i;
        break;
      }
    }
    this.build();
  }

  View.prototype.build = function () {
    var view = make("div", "st-view");
    var self = this;

    var controls = make("div", "st-controls");
    controls.setAttribute("role", "group");
    controls.setAttribute("aria-label", "Steps");
    this.buttons = {};
    [["first", "First"], ["back", "Back"], ["next", "Next"], ["last", "Last"]]
      .forEach(function (pair) {
        var button = make("button", "st-" + pair[0], pair[1]);
        button.type = "button";
        button.addEventListener("click", function () {
          self.move(pair[0]);
        });
        self.buttons[pair[0]] = button;
      });
    this.count = make("span", "st-count");
    var buttons = make("div", "st-buttons");
    buttons.appendChild(this.buttons.first);
    buttons.appendChild(this.buttons.back);
    buttons.appendChild(this.count);
    buttons.appendChild(this.buttons.next);
    buttons.appendChild(this.buttons.last);
    controls.appendChild(buttons);
    this.slider = make("input", "st-slider");
    this.slider.type = "range";
    this.slider.min = "1";
    this.slider.max = String(this.steps.length);
    this.slider.setAttribute("aria-label", "Step");
    this.slider.addEventListener("input", function () {
      self.show(Number(self.slider.value) - 1);
    });
    controls.appendChild(this.slider);
    view.appendChild(controls);

    this.words = make("p", "st-words");
    this.words.setAttribute("aria-live", "polite");
    this.said = make("span", "st-said");
    this.state = make("span", "st-state");
    this.words.appendChild(this.said);
    this.words.appendChild(document.createTextNode(" "));
    this.words.appendChild(this.state);
    view.appendChild(this.words);

    var panes = make("div", "st-panes");
    var codePane = make("div", "st-code-pane");
    codePane.appendChild(make("p", "st-heading", this.trace.file || "The program"));
    this.code = make("div", "st-code");
    this.code.tabIndex = 0;
    this.code.setAttribute("role", "region");
    this.code.setAttribute("aria-label", "The program, " + (this.trace.file || "") +
      ", with the line about to run marked");
    this.lines = (this.trace.source || []).map(function (text, i) {
      var line = make("div", "st-line");
      line.appendChild(make("span", "st-mark"));
      line.appendChild(make("span", "st-number", String(i + 1)));
      var parts = codeLine(text);
      var body = make("code", "st-text", parts[0]);
      if (parts[1]) {
        body.appendChild(make("span", "st-comment", parts[1]));
      }
      line.appendChild(body);
      self.code.appendChild(line);
      return line;
    });
    codePane.appendChild(this.code);
    panes.appendChild(codePane);

    var memoryPane = make("div", "st-memory-pane");
    this.memory = make("div", "st-memory");
    var stackPane = make("div", "st-stack-pane");
    stackPane.appendChild(make("p", "st-heading", "Stack"));
    stackPane.appendChild(make("p", "st-hint", "The calls running, the newest last"));
    this.stack = make("div", "st-stack");
    stackPane.appendChild(this.stack);
    var heapPane = make("div", "st-heap-pane");
    heapPane.appendChild(make("p", "st-heading", "Heap"));
    heapPane.appendChild(make("p", "st-hint", "The objects made by new"));
    this.heap = make("div", "st-heap");
    heapPane.appendChild(this.heap);
    this.memory.appendChild(stackPane);
    this.memory.appendChild(heapPane);
    this.svg = svgNode("svg", {"class": "st-arrows", "aria-hidden": "true", focusable: "false"});
    var defs = svgNode("defs", {});
    ["plain", "freed", "alias"].forEach(function (kind) {
      var marker = svgNode("marker", {
        id: self.id + "-" + kind, viewBox: "0 0 10 10", refX: "9", refY: "5",
        markerWidth: "7", markerHeight: "7", orient: "auto-start-reverse",
        "class": "st-head st-head-" + kind
      });
      marker.appendChild(svgNode("path", {d: "M0,0 L10,5 L0,10 z"}));
      defs.appendChild(marker);
    });
    this.svg.appendChild(defs);
    this.arrows = svgNode("g", {});
    this.svg.appendChild(this.arrows);
    this.memory.appendChild(this.svg);
    memoryPane.appendChild(this.memory);
    panes.appendChild(memoryPane);
    view.appendChild(panes);

    var output = make("div", "st-output");
    this.streams = {};
    [["stdout", "Standard output"], ["stderr", "Standard error"]].forEach(function (pair) {
      var box = make("div", "st-stream-box st-" + pair[0]);
      box.appendChild(make("p", "st-heading", pair[1]));
      var text = make("pre", "st-stream");
      text.tabIndex = 0;
      text.setAttribute("role", "region");
      text.setAttribute("aria-label", pair[1] + " so far");
      box.appendChild(text);
      output.appendChild(box);
      self.streams[pair[0]] = text;
    });
    view.appendChild(output);

    this.end = make("p", "st-end");
    view.appendChild(this.end);
    var stopped = this.stoppedNote();
    if (stopped) {
      var note = make("p", "st-stopped", stopped);
      view.insertBefore(note, controls.nextSibling);
    }

    view.addEventListener("keydown", function (event) {
      self.key(event);
    });
    var title = this.container.querySelector(".stepthrough-title");
    this.container.insertBefore(view, title ? title.nextSibling : this.container.firstChild);
    var fallback = this.container.querySelector(".stepthrough-static");
    if (fallback) {
      fallback.hidden = true;
    }
    this.view = view;
  };

  View.prototype.stoppedNote = function () {
    var end = this.trace.end || {};
    if (end.stopped === "step-limit") {
      return "The recording stopped after " + this.steps.length +
        " steps: the program had not ended. Only these steps are shown.";
    }
    if (end.stopped === "time-limit") {
      return "The recording stopped at its time limit: the program had not ended. " +
        "Only the steps up to then are shown.";
    }
    if (end.stopped) {
      return "The recording stopped early (" + end.stopped + ").";
    }
    return "";
  };

  View.prototype.endNote = function () {
    var end = this.trace.end || {};
    if (end.stopped) {
      return "";
    }
    if (end.signal) {
      return "The program was stopped by the signal " + end.signal + ".";
    }
    if (end.status !== null && end.status !== undefined) {
      return "The program ended with exit status " + end.status + ".";
    }
    return "";
  };

  View.prototype.key = function (event) {
    var target = event.target;
    if (event.altKey || event.ctrlKey || event.metaKey ||
        /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName)) {
      return;
    }
    var moves = {ArrowLeft: "back", ArrowRight: "next", Home: "first", End: "last"};
    if (moves[event.key]) {
      event.preventDefault();
      this.move(moves[event.key]);
    }
  };

  View.prototype.move = function (how) {
    var last = this.steps.length - 1;
    var to = {first: 0, back: this.at - 1, next: this.at + 1, last: last}[how];
    this.show(Math.max(0, Math.min(last, to)));
  };

  View.prototype.show = function (at) {
    if (at === this.at && !this.dirty) {
      return;
    }
    var step = this.steps[at];
    var last = this.steps.length - 1;
    this.at = at;
    this.dirty = false;
    this.count.textContent = "Step " + (at + 1) + " of " + this.steps.length;
    this.slider.value = String(at + 1);
    this.slider.setAttribute("aria-valuetext", this.count.textContent);
    this.buttons.first.setAttribute("aria-disabled", String(at === 0));
    this.buttons.back.setAttribute("aria-disabled", String(at === 0));
    this.buttons.next.setAttribute("aria-disabled", String(at === last));
    this.buttons.last.setAttribute("aria-disabled", String(at === last));
    this.said.textContent = step.words || "";
    this.state.textContent = step.state || "";
    this.words.className = "st-words st-event-" + (step.event || "line");
    this.end.textContent = at === last ? this.endNote() : "";
    this.markLines(step);
    this.drawMemory(step);
    var ended = at === last && !(this.trace.end || {}).stopped;
    this.showOutput(step, at > 0 ? this.steps[at - 1] : null, ended);
    this.drawArrows();
    this.scrollToStep();
  };

  View.prototype.markLines = function (step) {
    (this.marked || []).forEach(function (line) {
      line.classList.remove("st-current", "st-caller");
      line.firstChild.textContent = "";
      line.removeAttribute("aria-current");
    });
    this.marked = [];
    var self = this;
    var frames = step.frames || [];
    frames.slice(0, -1).forEach(function (frame) {
      var line = self.lines[frame.line - 1];
      if (line) {
        line.classList.add("st-caller");
        line.firstChild.textContent = "\u21b3";
        self.marked.push(line);
      }
    });
    var current = this.lines[step.line - 1];
    if (current) {
      current.classList.remove("st-caller");
      current.classList.add("st-current");
      current.setAttribute("aria-current", "step");
      current.firstChild.textContent = "\u25b6";
      this.marked.push(current);
    }
    this.current = current;
  };

  // The line about to run stays in sight in the code's box, and the latest
  // output in the output's. Run after every change to the page, so that the
  // browser lays it out once.
  View.prototype.scrollToStep = function () {
    var current = this.current;
    var code = this.code;
    var top = current ? current.offsetTop : 0;
    var room = code.clientHeight;
    var bottoms = [this.streams.stdout.scrollHeight, this.streams.stderr.scrollHeight];
    if (current && (top < code.scrollTop || top + current.offsetHeight > code.scrollTop + room)) {
      code.scrollTop = Math.max(0, top - room / 3);
    }
    this.streams.stdout.scrollTop = bottoms[0];
    this.streams.stderr.scrollTop = bottoms[1];
  };

  function outputLines(text) {
    var lines = text.split("\n");
    if (lines[lines.length - 1] === "") {
      lines.pop();
    }
    return lines;
  }

  // The output so far, a block for each line: a step changes only the
  // lines it adds, so that a long output is not laid out again at each
  // step. The lines printed at this step are marked.
  View.prototype.showOutput = function (step, before, ended) {
    var self = this;
    ["stdout", "stderr"].forEach(function (name) {
      var box = self.streams[name];
      var now = outputLines(step[name] || "");
      var was = outputLines(before ? before[name] || "" : "");
      var shown = box.shownLines || [];
      if (!now.length) {
        box.textContent = "";
        box.appendChild(make("span", "st-nothing", ended ? "(nothing)" : "(nothing yet)"));
        box.shownLines = [];
        return;
      }
      if (!shown.length) {
        box.textContent = "";
      }
      var same = 0;
      while (same < shown.length && same < now.length && shown[same] === now[same]) {
        same++;
      }
      while (box.childNodes.length > same) {
        box.removeChild(box.lastChild);
      }
      for (var i = same; i < now.length; i++) {
        box.appendChild(make("div", "st-out-line", now[i]));
      }
      var fresh = 0;
      while (fresh < was.length && fresh < now.length && was[fresh] === now[fresh]) {
        fresh++;
      }
      var lines = box.childNodes;
      var from = Math.min(fresh, box.freshFrom === undefined ? 0 : box.freshFrom);
      for (var j = from; j < now.length; j++) {
        lines[j].className = j >= fresh ? "st-out-line st-new" : "st-out-line";
      }
      box.freshFrom = fresh;
      box.shownLines = now;
    });
  };

  // The boxes of this step, by address: where each arrow leads.
  View.prototype.register = function (address, box, name, freed) {
    var key = addressKey(address);
    if (key && !this.boxes[key]) {
      this.boxes[key] = {box: box, name: name, freed: !!freed};
    }
  };

  // The fields of an object lead to its box: a pointer to a field points
  // at the object that holds it.
  View.prototype.registerFields = function (vars, box, name, freed) {
    var self = this;
    (vars || []).forEach(function (v) {
      if (v.address) {
        self.register(v.address, box, name, freed);
      }
      self.registerFields(v.fields, box, name, freed);
    });
  };

  function valueText(v) {
    var kind = v.kind || "value";
    var pointing = kind === "pointer" || kind === "reference" || kind === "smart";
    return String(pointing ? v.target || v.value : v.value);
  }

  // Each value of a step by where it is ("f1Number::swap/temp",
  // "h0x4172b0/val"), worked out once a step, so that a value that differs
  // from the step before can be marked.
  function valuesOf(step) {
    if (step.stValues) {
      return step.stValues;
    }
    var values = {};
    var walk = function (vars, base) {
      (vars || []).forEach(function (v) {
        var path = base + "/" + (v.name || "");
        v.stPath = path;
        values[path] = valueText(v);
        walk(v.fields, path);
        (v.elements || []).forEach(function (element, i) {
          element.stPath = path + "[" + i + "]";
          values[element.stPath] = valueText(element);
          walk(element.fields, element.stPath);
        });
      });
    };
    (step.frames || []).forEach(function (frame, i) {
      walk(frame.vars, "f" + i + frame.function);
    });
    (step.heap || []).forEach(function (object) {
      var base = "h" + object.address;
      walk(object.fields, base);
      (object.elements || []).forEach(function (element, i) {
        element.stPath = base + "[" + i + "]";
        values[element.stPath] = valueText(element);
        walk(element.fields, element.stPath);
      });
    });
    Object.defineProperty(step, "stValues", {value: values});
    return values;
  }

  View.prototype.drawMemory = function (step) {
    var self = this;
    valuesOf(step);
    this.valuesBefore = this.at > 0 ? valuesOf(this.steps[this.at - 1]) : null;
    this.boxes = {};
    this.ranges = [];
    this.links = [];
    this.pending = [];
    var heap = document.createDocumentFragment();
    (step.heap || []).forEach(function (object) {
      heap.appendChild(self.heapBox(object));
    });
    var stack = document.createDocumentFragment();
    var frames = step.frames || [];
    frames.forEach(function (frame, i) {
      stack.appendChild(self.frameBox(frame, i === frames.length - 1));
    });
    // Values are drawn once every box is known: a pointer may lead to a
    // box drawn after it.
    this.pending.forEach(function (job) {
      self.fillValue(job.cell, job.v, job.where);
    });
    this.pending = [];
    this.stack.textContent = "";
    if (!frames.length) {
      stack.appendChild(make("p", "st-none", "No call is running: main has returned."));
    }
    this.stack.appendChild(stack);
    this.heap.textContent = "";
    if (!heap.childNodes.length) {
      heap.appendChild(make("p", "st-none", this.at < this.firstOnHeap ?
        "Nothing on the heap yet." : "Nothing on the heap now."));
    }
    this.heap.appendChild(heap);
  };

  View.prototype.heapBox = function (object) {
    var state = object.state || "alive";
    var label = object.label || object.type || "object";
    var box = make("div", "st-box st-heap-object st-" + state);
    box.setAttribute("data-address", object.address || "");
    box.setAttribute("data-state", state);
    var head = make("div", "st-box-head");
    head.appendChild(make("span", "st-label", label));
    if (object.type && object.type !== label) {
      head.appendChild(make("span", "st-type", object.type));
    }
    var words = {alive: "alive", constructing: "being made",
                 destroying: "being destroyed", destroyed: "destroyed",
                 freed: "freed", leaked: "leaked"}[state] || state;
    head.appendChild(make("span", "st-badge st-badge-" + state, words));
    box.appendChild(head);
    var freed = state === "freed";
    this.register(object.address, box, label, freed);
    if (object.size) {
      this.addRange(object.address, object.size, box, label, freed);
    }
    var where = {name: label, heap: true};
    if (object.elements) {
      var row = make("div", "st-array");
      var self = this;
      object.elements.forEach(function (element, i) {
        var cell = make("div", "st-cell");
        cell.setAttribute("data-address", element.address || "");
        cell.appendChild(make("span", "st-index", "[" + i + "]"));
        var name = label + "[" + i + "]";
        self.register(element.address, cell, name, freed);
        self.registerFields(element.fields, cell, name, freed);
        if (element.fields) {
          cell.appendChild(self.varList(element.fields, {name: name, heap: true}));
        } else if (element.kind) {
          cell.appendChild(self.varList([element], {name: name, heap: true}));
        }
        row.appendChild(cell);
      });
      box.appendChild(row);
    } else {
      this.registerFields(object.fields, box, label, freed);
      if (object.fields && object.fields.length) {
        box.appendChild(this.varList(object.fields, where));
      } else if (object.value !== undefined) {
        box.appendChild(make("div", "st-value st-plain", object.value));
      }
    }
    if (freed) {
      box.appendChild(make("p", "st-box-note", "Its memory was given back: what " +
        "it holds now may be anything, and reading it is undefined behaviour."));
    } else if (state === "leaked") {
      box.appendChild(make("p", "st-box-note", "Leaked: nothing will free it, " +
        "and it stays on the heap until the program ends."));
    } else if (state === "constructing") {
      box.appendChild(make("p", "st-box-note", "Being made: until its " +
        "constructor sets them, its fields hold whatever the memory held."));
    } else if (state === "destroyed") {
      box.appendChild(make("p", "st-box-note", "Destroyed: its destructor has " +
        "run, and its memory is given back next."));
    }
    return box;
  };

  View.prototype.addRange = function (address, size, box, name, freed) {
    try {
      var low = BigInt(address);
      this.ranges.push({low: low, high: low + BigInt(size), box: box, name: name,
                        freed: freed});
    } catch (e) {
      // An address the viewer cannot read: only its exact text leads here.
    }
  };

  View.prototype.frameBox = function (frame, running) {
    var box = make("div", "st-box st-frame" + (running ? " st-running" : ""));
    var head = make("div", "st-box-head");
    head.appendChild(make("span", "st-label", frame.function || "?"));
    head.appendChild(make("span", "st-where", running ? "running, line " + frame.line :
      "waiting at line " + frame.line));
    box.appendChild(head);
    var where = {name: frame.function, heap: false};
    var vars = frame.vars || [];
    if (vars.length) {
      box.appendChild(this.varList(vars, where));
    } else {
      box.appendChild(make("p", "st-none", "No variables."));
    }
    return box;
  };

  View.prototype.varList = function (vars, where) {
    var list = make("div", "st-vars");
    var self = this;
    vars.forEach(function (v) {
      list.appendChild(self.varRow(v, where));
    });
    return list;
  };

  View.prototype.varRow = function (v, where) {
    var row = make("div", "st-var st-kind-" + (v.kind || "value"));
    row.setAttribute("data-name", v.name || "");
    var name = make("span", "st-name", v.name || "");
    row.appendChild(name);
    if (v.type) {
      row.appendChild(make("span", "st-type", v.type));
    }
    var inner = where.heap ? where.name : (v.name || "") + " in " + where.name;
    if (v.kind === "object" || v.kind === "array") {
      var box = make("div", "st-box st-object");
      box.setAttribute("data-address", v.address || "");
      if (!where.heap) {
        this.register(v.address, box, inner, false);
        this.registerFields(v.fields, box, inner, false);
      }
      if (v.kind === "object") {
        box.appendChild(this.varList(v.fields || [], where.heap ? where :
          {name: inner, heap: false, field: true}));
      } else {
        var row2 = make("div", "st-array");
        var self = this;
        (v.elements || []).forEach(function (element, i) {
          var cell = make("div", "st-cell");
          cell.setAttribute("data-address", element.address || "");
          cell.appendChild(make("span", "st-index", "[" + i + "]"));
          var cellName = (v.name || "") + "[" + i + "]";
          if (!where.heap) {
            self.register(element.address, cell, cellName + " in " + where.name, false);
          }
          var shown = /^\[\d+\]$/.test(element.name || "") ?
            Object.assign({}, element, {name: ""}) : element;
          cell.appendChild(self.varList([shown], {name: cellName, heap: true}));
          row2.appendChild(cell);
        });
        box.appendChild(row2);
      }
      row.appendChild(box);
      return row;
    }
    if (v.address && !where.heap && !where.field) {
      this.register(v.address, row, inner, false);
    }
    var cell = make("span", "st-value");
    row.appendChild(cell);
    this.pending.push({cell: cell, v: v, where: where});
    return row;
  };

  View.prototype.find = function (address) {
    var key = addressKey(address);
    if (!key) {
      return null;
    }
    if (this.boxes[key]) {
      return this.boxes[key];
    }
    if (this.ranges.length) {
      var at = BigInt(key);
      for (var i = 0; i < this.ranges.length; i++) {
        if (at >= this.ranges[i].low && at < this.ranges[i].high) {
          return this.ranges[i];
        }
      }
    }
    return null;
  };

  View.prototype.fillValue = function (cell, v, where) {
    var kind = v.kind || "value";
    var before = this.valuesBefore;
    if (before && v.stPath && v.stPath in before && before[v.stPath] !== valueText(v)) {
      cell.className += " st-changed";
      cell.title = "changed at this step, from " + before[v.stPath];
    }
    if (kind !== "pointer" && kind !== "reference" && kind !== "smart") {
      cell.textContent = v.value === undefined ? "" : String(v.value);
      if (kind === "text") {
        cell.className += " st-text-value";
      }
      return;
    }
    var target = kind === "reference" ? v.target || v.value : v.target;
    if (kind !== "reference" && (isNull(target) || isNull(v.value) && !target)) {
      cell.appendChild(make("span", "st-null", "nullptr"));
      cell.appendChild(document.createTextNode(" "));
      cell.appendChild(make("span", "st-address", v.value || "0x0"));
      return;
    }
    var found = this.find(target);
    var points = make("span", "st-points");
    if (kind === "reference") {
      points.textContent = found ? "another name for " + found.name :
        "another name for the object at";
    } else {
      // The arrow is drawn for the eye; a screen reader hears "points to".
      var arrow = make("span", "", "\u2192 ");
      arrow.setAttribute("aria-hidden", "true");
      points.appendChild(arrow);
      points.appendChild(make("span", "st-sr", "points to "));
      points.appendChild(document.createTextNode(found ? found.name +
        (found.freed ? " (freed)" : "") : "an address where nothing is drawn:"));
    }
    cell.appendChild(points);
    cell.appendChild(document.createTextNode(" "));
    cell.appendChild(make("span", "st-address", target || v.value || ""));
    if (found) {
      var dot = make("span", "st-dot");
      cell.appendChild(dot);
      if (found.freed) {
        cell.className += " st-dangling";
      }
      if (kind === "reference") {
        var names = found.box.querySelector(".st-aliases");
        if (!names) {
          names = make("p", "st-aliases", "also called:");
          found.box.insertBefore(names, found.box.firstChild);
        }
        names.appendChild(make("span", "st-alias", (v.name || "") +
          (where.heap ? "" : " in " + where.name)));
      }
      this.links.push({from: dot, to: found.box, target: target,
                       kind: kind === "reference" ? "alias" : found.freed ? "freed" : "plain"});
    }
  };

  // Each arrow leaves its value's dot and ends inside the box it leads to:
  // at the box's left edge when the box lies to the right, or else round
  // the right-hand margin and into the box's right edge.
  View.prototype.drawArrows = function () {
    var memory = this.memory;
    // The layer's own old size must not count in the size it is given: a
    // view drawn wide, then narrowed, would keep its width and scroll.
    this.svg.setAttribute("width", "0");
    this.svg.setAttribute("height", "0");
    var base = memory.getBoundingClientRect();
    var width = memory.scrollWidth;
    var height = memory.scrollHeight;
    this.svg.setAttribute("width", String(width));
    this.svg.setAttribute("height", String(height));
    this.svg.setAttribute("viewBox", "0 0 " + width + " " + height);
    var paths = document.createDocumentFragment();
    var id = this.id;
    var into = [];
    var turned = 0;
    this.links.forEach(function (link) {
      var a = link.from.getBoundingClientRect();
      var b = link.to.getBoundingClientRect();
      if (!a.width && !a.height || !b.width && !b.height) {
        return;
      }
      var sx = a.left + a.width / 2 - base.left;
      var sy = a.top + a.height / 2 - base.top;
      var left = b.left - base.left;
      var right = b.right - base.left;
      var top = b.top - base.top;
      var bottom = b.bottom - base.top;
      // Arrows into one box end a little apart, so that each head shows.
      var before = into.indexOf(link.to) < 0 ? 0 :
        into.filter(function (box) { return box === link.to; }).length;
      into.push(link.to);
      var ey = b.height > 24 ?
        Math.min(Math.max(sy, top + 12) + before * 9, bottom - 12) : (top + bottom) / 2;
      var d;
      if (left >= sx + 24) {
        var ex = left + 1.5;
        var mid = sx + (ex - sx) / 2;
        d = "M" + sx + "," + sy + " C" + mid + "," + sy + " " + mid + "," + ey + " " + ex + "," + ey;
      } else {
        // Arrows that turn back each keep a lane of the margin.
        var rx = right - 1.5;
        var gx = Math.min(Math.max(sx, right) + 12 + 7 * (turned++ % 4), width - 2);
        d = "M" + sx + "," + sy + " C" + gx + "," + sy + " " + gx + "," + ey + " " + rx + "," + ey;
      }
      paths.appendChild(svgNode("path", {
        d: d, "class": "st-arrow st-arrow-" + link.kind, "data-target": link.target || "",
        "marker-end": "url(#" + id + "-" + link.kind + ")"
      }));
    });
    this.arrows.textContent = "";
    this.arrows.appendChild(paths);
  };

  View.prototype.redraw = function () {
    this.dirty = true;
    this.show(this.at);
  };

  function failed(container, why) {
    var note = make("p", "stepthrough-note", "The step-through cannot be shown: " + why);
    container.appendChild(note);
  }

  function setUp(container) {
    var data = container.querySelector("script.stepthrough-data");
    var trace;
    try {
      trace = JSON.parse(data ? data.textContent : "");
    } catch (e) {
      failed(container, "its recording is not readable.");
      return;
    }
    if (!trace || !trace.steps || !trace.steps.length) {
      failed(container, "its recording holds no steps.");
      return;
    }
    var view = new View(container, trace);
    view.show(0);
    views.push(view);
  }

  // Printed, each step-through reads as its last step; afterwards it goes
  // back to the step it was at.
  function printing(on) {
    views.forEach(function (view) {
      if (on && view.atBeforePrint === undefined) {
        view.atBeforePrint = view.at;
        view.show(view.steps.length - 1);
      } else if (!on && view.atBeforePrint !== undefined) {
        var before = view.atBeforePrint;
        view.atBeforePrint = undefined;
        view.show(before);
      } else {
        view.redraw();
      }
    });
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll(".stepthrough"), setUp);
    if (!views.length) {
      return;
    }
    var queued = false;
    var again = function () {
      if (!queued) {
        queued = true;
        window.requestAnimationFrame(function () {
          queued = false;
          views.forEach(function (view) { view.drawArrows(); });
        });
      }
    };
    window.addEventListener("resize", again);
    if (window.ResizeObserver) {
      var observer = new ResizeObserver(again);
      views.forEach(function (view) { observer.observe(view.memory); });
    }
    window.addEventListener("beforeprint", function () { printing(true); });
    window.addEventListener("afterprint", function () { printing(false); });
    var print = window.matchMedia && window.matchMedia("print");
    if (print && print.addEventListener) {
      print.addEventListener("change", function () { printing(print.matches); });
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
}());
