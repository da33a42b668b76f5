// Lint for the page script; lives beside the npm packages it needs and runs from the repo root.
import js from "@eslint/js";
import globals from "globals";

export default [
    {
        files: ["ui/**/*.js"],
        ...js.configs.recommended,
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: "script",
            globals: { ...globals.browser },
        },
        rules: {
            ...js.configs.recommended.rules,
            eqeqeq: ["error", "smart"],
            "no-unused-vars": ["error", { args: "none" }],
        },
    },
];
