@echo off
rem Nimbrel update hand-over: waits for the old app, runs the installer, starts the new version.
set "LOG=%NIMBREL_UPDATE_LOG%"
>>"%LOG%" echo %date% %time% update to 0.3.4: waiting for pid 4242
:wait
tasklist /FI "PID eq 4242" 2>NUL | find "4242" >NUL
if not errorlevel 1 (timeout /t 1 /nobreak >NUL & goto wait)
>>"%LOG%" echo running installer
"%NIMBREL_INSTALLER%" /S
>>"%LOG%" echo installer exit code %errorlevel%
start "" "%NIMBREL_APP%"
>>"%LOG%" echo started
